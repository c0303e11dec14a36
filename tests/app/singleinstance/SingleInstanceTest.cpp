// The single-instance lock on 127.0.0.1:49092: a second copy of the product
// binary says so on standard error and exits with status 0, and the command
// lines that only print are answered without it. The program runs in a
// network of its own (kwamp_own_loopback), so that a kwAmp on the machine
// leaves the port to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
    std::string standardOutput;
    std::string standardError;
};

std::string readAll(int fd) {
    std::string text;
    std::array<char, 256> chunk{};
    ssize_t got = 0;
    while ((got = ::read(fd, chunk.data(), chunk.size())) > 0) text.append(chunk.data(), got);
    ::close(fd);
    return text;
}

// Runs the product binary with `arguments`. Its sound server is an address
// where none answers, and its display a platform that cannot open, so that
// a run that reached either says so or fails.
KwampRun runKwamp(std::vector<std::string> arguments = {}) {
    std::array<int, 2> out{};
    std::array<int, 2> err{};
    if (::pipe(out.data()) != 0 || ::pipe(err.data()) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        ::setenv("PULSE_SERVER", "unix:/nonexistent/kwamp-test/native", 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        arguments.insert(arguments.begin(), KWAMP_BINARY);
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(KWAMP_BINARY, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    KwampRun run;
    // Small outputs: the pipe holds one while the other is read.
    run.standardOutput = readAll(out[0]);
    run.standardError = readAll(err[0]);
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
        for (const char* restore : {"", "--restore-default"}) {
            const KwampRun run = runKwamp(*restore ? std::vector<std::string>{restore} : std::vector<std::string>{});
            EXPECT_EQ(run.status, 0) << restore;
            EXPECT_EQ(run.standardError, "kwamp: already running\n") << restore;
        }
    }
}

// Printing and refusing need neither the port, nor the sound server, nor a
// display: each is answered while another process holds the port.
TEST(SingleInstanceTest, HelpVersionAndABadOptionAreAnsweredBeforeTheGuard) {
    HeldPort held(false);
    ASSERT_TRUE(held.bound());
    struct Row {
        const char* argument;
        int status;
        const char* output;  // the start of standard output
        const char* error;   // the whole of standard error
    };
    const std::string version = std::string("kwamp ") + KWAMP_EXPECTED_VERSION + "\n";
    const Row rows[] = {
        {"--version", 0, version.c_str(), ""},
        {"--help", 0, "Usage: ", ""},
        {"--bogus", 2, "", "kwamp: Unknown option 'bogus'. (kwamp --help lists the options)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.argument);
        const KwampRun run = runKwamp({row.argument});
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.standardOutput.rfind(row.output, 0), 0u) << run.standardOutput;
        EXPECT_EQ(run.standardError, row.error);
    }
}
