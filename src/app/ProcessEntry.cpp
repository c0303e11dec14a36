#include "app/ProcessEntry.h"

#include <cstdio>

#include "app/AppDelegate.h"
#include "app/CommandLine.h"
#include "app/PortGuard.h"
#include "platform/foundation/SystemLog.h"
#include "platform/ui/NSApplication.h"

NSApplication* app = nullptr;
std::unique_ptr<AppDelegate> delegate;

int kwampMain(int argc, char** argv, const std::function<SoundServer()>& connectAudioServer) {
    const CommandLine command = CommandLine::parse(argc, argv);
    switch (command.action) {
        case CommandLine::Action::print:
            std::fputs(command.text.c_str(), stdout);
            return 0;
        case CommandLine::Action::fail:
            std::fputs(command.text.c_str(), stderr);
            return CommandLine::kUsageError;
        case CommandLine::Action::run:
        case CommandLine::Action::restoreDefault:
            break;
    }

    // audioController starts empty; the two audio callbacks are plain
    // functions that the controller hands to the server and the engine.

    // A running copy owns the default output: a restore now would undo its
    // routing, so --restore-default meets the guard like a start.
    if (PortGuard::anotherInstanceRunning()) {
        std::fputs("kwamp: already running\n", stderr);
        return 0;
    }

    // A tray utility has no terminal of its own: its log lines go to the
    // system log, and to standard error for whoever started it.
    SystemLog::setMirrorToStandardError(true);
    const SoundServer server = connectAudioServer();
    if (command.action == CommandLine::Action::restoreDefault) return restoreDefaultOutput(server);

    NSApplication::init(argc, argv);
    app = &NSApplication::sharedApplication();
    delegate = std::make_unique<AppDelegate>();
    delegate->setSoundServer(server);
    app->setDelegate(delegate.get());
    app->setActivationPolicy(NSApplicationActivationPolicyAccessory);
    const int status = app->run();
    // The delegate's widgets must go while the Qt application still exists.
    delegate.reset();
    return status;
}
