#pragma once
// The single-instance lock: a TCP socket bound to 127.0.0.1:49092 and held,
// never listened on, for the life of the process. A later process's bind
// then fails with EADDRINUSE. Any process holding that port counts.

#include <cstdint>

namespace PortGuard {

constexpr uint16_t port = 49092;

// True exactly when binding the port fails with EADDRINUSE. A socket that
// cannot be made, or any other bind error, lets the caller start normally.
// On success the bound socket is kept open until the process ends.
bool anotherInstanceRunning();

}  // namespace PortGuard
