// The single-instance lock on 127.0.0.1:49092: a second copy of the product
// binary says so on standard error and exits with status 0.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/PortGuard.h"

namespace {

// A socket on the guard's port, held for the life of the object.
class HeldPort {
public:
    explicit HeldPort(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(PortGuard::port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 (!listening || ::listen(fd_, 1) == 0);
    }
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

struct KwampRun {
    int status = -1;
    std::string standardError;
};

// Runs the product binary with standard output discarded.
KwampRun runKwamp() {
    std::array<int, 2> pipe{};
    if (::pipe(pipe.data()) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe[1], STDERR_FILENO);
        ::close(pipe[0]);
        ::close(pipe[1]);
        ::execl(KWAMP_BINARY, KWAMP_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe[1]);
    KwampRun run;
    std::array<char, 256> chunk{};
    ssize_t got = 0;
    while ((got = ::read(pipe[0], chunk.data(), chunk.size())) > 0) run.standardError.append(chunk.data(), got);
    ::close(pipe[0]);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return run;
}

}  // namespace

// In a child process, whose end releases the port the guard keeps.
TEST(PortGuardTest, TheFirstBindHoldsThePortAndTheNextFindsItInUse) {
    const pid_t child = ::fork();
    if (child == 0) {
        const bool first = PortGuard::anotherInstanceRunning();
        const bool second = PortGuard::anotherInstanceRunning();
        const bool othersLockedOut = !HeldPort(false).bound();
        ::_exit(!first && second && othersLockedOut ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    EXPECT_TRUE(HeldPort(false).bound());  // released with the process
}

TEST(SingleInstanceTest, ASecondCopyExitsAtOnceWhoeverHoldsThePort) {
    struct Row {
        const char* holder;
        bool listening;
    };
    for (const Row& row : {Row{"a running copy (bound, not listening)", false}, Row{"another program's server", true}}) {
        SCOPED_TRACE(row.holder);
        HeldPort held(row.listening);
        ASSERT_TRUE(held.bound());
        const KwampRun run = runKwamp();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.standardError, "kwamp: already running\n");
    }
}
