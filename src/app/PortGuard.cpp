/*
 * Tests for and claims the lock in a single bind, so two copies starting together cannot both get
 * it.
 */
#include "app/PortGuard.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace PortGuard {

// Call once per process: a second call would collide with the socket the first still holds and
// return true.
bool anotherInstanceRunning() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;

    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return false;  // the descriptor stays open: holding it is the lock
    }
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return error == EADDRINUSE;
}

}  // namespace PortGuard
