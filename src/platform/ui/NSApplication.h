#pragma once
// The shared application: the one Qt application object of the process, its
// event loop, its delegate and its termination.
//
// Termination has one path, whoever asks for it: `terminate` (the quit button,
// a failed start), the signals SIGTERM, SIGINT and SIGHUP, and the end of the
// desktop session all ask the delegate `applicationShouldTerminate`, then call
// `applicationWillTerminate` and leave the event loop, on the main thread.
// The loss of the display asks the delegate too, then ends the process.
// A termination that is under way absorbs every later request. The signals
// are taken over only while the event loop runs; outside it they keep their
// default action.
//
// Everything here is for the main thread only.

#include <QObject>

enum NSApplicationActivationPolicy : int {
    NSApplicationActivationPolicyRegular = 0,
    // No taskbar entry and no main window; closing the last window does not
    // end the process.
    NSApplicationActivationPolicyAccessory = 1,
    NSApplicationActivationPolicyProhibited = 2,
};

enum NSApplicationTerminateReply : int {
    NSTerminateCancel = 0,
    NSTerminateNow = 1,
    // The delegate answers later, through replyToApplicationShouldTerminate.
    NSTerminateLater = 2,
};

class NSApplication;

class NSApplicationDelegate {
public:
    virtual ~NSApplicationDelegate() = default;
    // Once the event loop runs, once for each delegate.
    virtual void applicationDidFinishLaunching() = 0;
    // An NSApplicationTerminateReply; a value other than cancel and later
    // counts as terminate-now.
    virtual int applicationShouldTerminate(NSApplication& sender) = 0;
    virtual void applicationWillTerminate() = 0;
};

class NSApplication : public QObject {
    Q_OBJECT
public:
    // Hands the process's arguments to the Qt application; before the first
    // sharedApplication(). `argc` and `argv` must outlive the process's use
    // of the application (main's do). Without it the application gets the
    // name "kwamp" alone.
    static void init(int& argc, char** argv);
    // Makes the Qt application on the first call (and with it the main-queue
    // driver); it lives as long as the process.
    static NSApplication& sharedApplication();

    // Not owned.
    void setDelegate(NSApplicationDelegate* delegate);
    NSApplicationDelegate* delegate() const { return delegate_; }

    // False, and no change, for a value outside the enumeration.
    bool setActivationPolicy(int policy);
    int activationPolicy() const { return policy_; }

    // Runs the event loop until termination, delivering did-finish-launching
    // first. Returns 0 at once when termination was requested before.
    int run();
    bool isRunning() const { return running_; }

    // Requests termination; `sender` may be null.
    void terminate(QObject* sender);
    // The delegate's answer after replying NSTerminateLater; ignored otherwise.
    void replyToApplicationShouldTerminate(bool shouldTerminate);

    // The display has gone (Qt's connection to it broke): the delegate's
    // applicationShouldTerminate runs, unless a termination has finished,
    // and the process ends with status 0. Nothing of the user interface is
    // taken down, since it cannot be. Returns only when called again while
    // it runs (the quit path may make Qt warn again).
    void displayLost();

    // Our only windows are the popover, which takes the input itself when it
    // opens, and alerts, which the desktop activates: there is nothing else to
    // bring forward, and desktops do not let a process steal the focus.
    void activateIgnoringOtherApps(bool) {}

private:
    NSApplication();
    void openSignalPipe();
    void handleTerminationSignals(bool handle);
    void signalArrived();
    void drainSignalPipe();
    void deliverLaunch();
    void finishTermination();
    void eventLoopEndedFromOutside();

    NSApplicationDelegate* delegate_ = nullptr;
    int policy_ = NSApplicationActivationPolicyRegular;
    bool running_ = false;
    bool launched_ = false;
    bool launchPending_ = false;
    bool terminationUnderway_ = false;
    bool awaitingReply_ = false;
    bool quitRequested_ = false;
    int signalReadFd_ = -1;
};
