#pragma once
// What the process entry found when it connected to the desktop's sound
// server, for what kwAmp tells the user about it.

#include <string>

#include "BuildInfo.h"

struct SoundServer {
    // False when no server answered at `address`: no virtual device can be
    // found then, and installing one would not help.
    bool answered = true;
    // Where the connection was tried (a server address, or a socket path).
    std::string address;
    // Where the virtual device's configuration is installed for this server.
    std::string virtualDeviceConfiguration = kwamp::kPulseAudioDropIn;
};
