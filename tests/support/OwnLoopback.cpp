// Runs a test command in a network namespace of its own with its loopback
// up, so that the test can take 127.0.0.1:49092 (the single-instance port)
// while a kwAmp, or another suite, holds it on the machine. Root makes the
// namespace directly; anyone else inside a user namespace of their own, with
// their own uid and gid mapped onto themselves, so that files and sockets
// keep their owners. Unix sockets by path (sound servers, session buses) are
// reached from inside as from outside.
//
// Where no namespace can be made the command runs on the machine's network
// if the port is free there. If it is held, the test is skipped with one line
// saying so (exit 77), or fails where KWAMP_REQUIRE_OWN_PORT is set (CI).
//
// Usage: kwamp_own_loopback COMMAND [ARGUMENT...]
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/PortGuard.h"

namespace {

constexpr int kSkipped = 77;

bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

enum class Network { own, unavailable, broken };

// Enters a new network namespace. `unavailable` leaves the process where it
// was; `broken` means it is in a namespace it cannot set up.
Network enterOwnNetwork() {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) return Network::own;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return Network::unavailable;
    // The gid map may only be written once setgroups is denied.
    const bool mapped = writeFile("/proc/self/setgroups", "deny") &&
                        writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
                        writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    return mapped ? Network::own : Network::broken;
}

// A new namespace's loopback is down, and 127.0.0.1 cannot be bound until it is up.
bool bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

bool portHeld() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PortGuard::port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool held = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                      errno == EADDRINUSE;
    ::close(fd);
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: kwamp_own_loopback COMMAND [ARGUMENT...]\n", stderr);
        return 2;
    }
    const Network network = enterOwnNetwork();
    if (network == Network::unavailable) {
        const std::string why = std::strerror(errno);
        if (portHeld()) {
            std::printf("skipped: 127.0.0.1:%u is held by another process (no network namespace: %s)\n",
                        PortGuard::port, why.c_str());
            std::fflush(stdout);
            const char* required = std::getenv("KWAMP_REQUIRE_OWN_PORT");
            return required && required[0] ? 1 : kSkipped;
        }
    } else if (network == Network::broken || !bringLoopbackUp()) {
        std::fprintf(stderr, "kwamp_own_loopback: cannot set up the new network namespace: %s\n",
                     std::strerror(errno));
        return 1;
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "kwamp_own_loopback: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
