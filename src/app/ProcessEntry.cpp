#include "app/ProcessEntry.h"

#include <cstdio>

#include "app/AppDelegate.h"
#include "app/PortGuard.h"
#include "platform/foundation/SystemLog.h"
#include "platform/ui/NSApplication.h"

NSApplication* app = nullptr;
std::unique_ptr<AppDelegate> delegate;

int kwampMain(int argc, char** argv, const std::function<void()>& connectAudioServer) {
    // audioController starts empty; the two audio callbacks are plain
    // functions that the controller hands to the server and the engine.
    if (PortGuard::anotherInstanceRunning()) {
        std::fputs("kwamp: already running\n", stderr);
        return 0;
    }

    // A tray utility has no terminal of its own: its log lines go to the
    // system log, and to standard error for whoever started it.
    SystemLog::setMirrorToStandardError(true);
    connectAudioServer();

    NSApplication::init(argc, argv);
    app = &NSApplication::sharedApplication();
    delegate = std::make_unique<AppDelegate>();
    app->setDelegate(delegate.get());
    app->setActivationPolicy(NSApplicationActivationPolicyAccessory);
    const int status = app->run();
    // The delegate's widgets must go while the Qt application still exists.
    delegate.reset();
    return status;
}
