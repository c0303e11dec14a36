#pragma once
// The command line of the process entry, read before anything else is made:
// `--help` and `--version` print and end, an option kwAmp does not know ends
// with a one-line error, and `--restore-default` hands the default output
// back without starting kwAmp.

#include <string>

#include "app/SoundServer.h"

struct CommandLine {
    enum class Action { run, restoreDefault, print, fail };
    Action action = Action::run;
    // For print, what goes to standard output; for fail, the error line for
    // standard error. Each ends with a newline.
    std::string text;

    static constexpr int kUsageError = 2;

    // Never touches the sound server, the display or the single-instance port.
    static CommandLine parse(int argc, char** argv);
};

// The step that a crash leaves undone, as stop does it: when the virtual
// device is the default output, the first real output device becomes the
// default; the virtual device is hidden. Returns the exit status: 0 when the
// default is on a real device (or there is no virtual device), 1 when no
// server answers or no real device can take the default.
int restoreDefaultOutput(const SoundServer& server);
