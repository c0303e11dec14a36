#include "platform/ui/NSApplication.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "BuildInfo.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/SystemLog.h"

namespace {

int* gArgc = nullptr;
char** gArgv = nullptr;

// The write end of the self-pipe. The handler only writes the signal's number
// into it; the event loop reads it and runs the termination.
std::atomic<int> gSignalWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void onTerminationSignal(int signalNumber) {
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    const int fd = gSignalWriteFd.load(std::memory_order_relaxed);
    if (fd >= 0 && ::write(fd, &byte, 1) < 0) {
        // A full pipe already holds a request: nothing is lost.
    }
    errno = savedErrno;
}

// Qt ends the process itself when its display connection breaks: it writes
// one of these warnings and calls exit(1), whose destructors of statics then
// run under live threads and crash, leaving the virtual device the default.
// The warning is Qt's only notice, and the platform plugin gives no hook of
// its own, so the message handler takes it as the display's end.
constexpr const char* kDisplayLostMessages[] = {"The X11 connection broke", "The Wayland connection broke"};
QtMessageHandler gQtMessageHandler = nullptr;

// While the Qt application is made. Its one fatal message then is that no
// platform plugin could open a display, after which Qt aborts: a tray
// utility started outside a desktop session (or before its display
// answers) ends instead with that reason and status 1, as a failed start
// does, before it has touched any device.
bool gMakingQtApplication = false;

void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (gQtMessageHandler) {
        gQtMessageHandler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qUtf8Printable(message));
    }
    if (type == QtFatalMsg && gMakingQtApplication) {
        SystemLog::log("kwamp: no display answers: kwAmp runs in a desktop session");
        std::fflush(nullptr);
        ::_exit(1);
    }
    for (const char* lost : kDisplayLostMessages) {
        if (message.startsWith(QLatin1String(lost))) NSApplication::sharedApplication().displayLost();
    }
}

QApplication* makeQtApplication() {
    gQtMessageHandler = qInstallMessageHandler(onQtMessage);
    static int defaultArgc = 1;
    static char defaultName[] = "kwamp";
    static char* defaultArgv[] = {defaultName, nullptr};
    if (!gArgc) {
        gArgc = &defaultArgc;
        gArgv = defaultArgv;
    }
    QApplication::setApplicationName(QStringLiteral("kwamp"));
    QApplication::setOrganizationName(QStringLiteral("kwamp"));
    QApplication::setApplicationDisplayName(QStringLiteral("kwAmp"));
    QApplication::setApplicationVersion(QString::fromLatin1(kwamp::kVersion));
    QApplication::setDesktopFileName(QString::fromLatin1(kwamp::kApplicationID));
    // Lives until the process ends: queues on other threads may post to the
    // main queue up to the very end.
    gMakingQtApplication = true;
    auto* application = new QApplication(*gArgc, gArgv);
    gMakingQtApplication = false;
    return application;
}

}  // namespace

void NSApplication::init(int& argc, char** argv) {
    gArgc = &argc;
    gArgv = argv;
}

NSApplication& NSApplication::sharedApplication() {
    static NSApplication* app = new NSApplication();
    return *app;
}

NSApplication::NSApplication() {
    QCoreApplication* qt = QCoreApplication::instance();
    if (!qt) qt = makeQtApplication();
    dispatch::setMainQueueDriver([qt](std::function<void()> work) {
        QMetaObject::invokeMethod(qt, std::move(work), Qt::QueuedConnection);
    });
    connect(qt, &QCoreApplication::aboutToQuit, this, &NSApplication::eventLoopEndedFromOutside);
    openSignalPipe();
}

void NSApplication::openSignalPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        SystemLog::log("kwamp: termination signals keep their default action: %s", std::strerror(errno));
        return;
    }
    signalReadFd_ = fds[0];
    gSignalWriteFd.store(fds[1], std::memory_order_relaxed);
    auto* notifier = new QSocketNotifier(signalReadFd_, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &NSApplication::signalArrived);
}

void NSApplication::handleTerminationSignals(bool handle) {
    if (signalReadFd_ < 0) return;
    struct sigaction action {};
    action.sa_handler = handle ? onTerminationSignal : SIG_DFL;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : kTerminationSignals) sigaction(signalNumber, &action, nullptr);
}

void NSApplication::drainSignalPipe() {
    unsigned char bytes[64];
    while (signalReadFd_ >= 0 && ::read(signalReadFd_, bytes, sizeof bytes) > 0) {
    }
}

void NSApplication::signalArrived() {
    drainSignalPipe();
    terminate(nullptr);
}

void NSApplication::setDelegate(NSApplicationDelegate* delegate) {
    delegate_ = delegate;
    launched_ = false;
}

bool NSApplication::setActivationPolicy(int policy) {
    if (policy < NSApplicationActivationPolicyRegular || policy > NSApplicationActivationPolicyProhibited) {
        return false;
    }
    policy_ = policy;
    QApplication::setQuitOnLastWindowClosed(policy == NSApplicationActivationPolicyRegular);
    return true;
}

int NSApplication::run() {
    if (!quitRequested_) {
        if (!launched_ && !launchPending_) {
            launchPending_ = true;
            QMetaObject::invokeMethod(this, &NSApplication::deliverLaunch, Qt::QueuedConnection);
        }
        running_ = true;
        handleTerminationSignals(true);
        QCoreApplication::exec();
        handleTerminationSignals(false);
        running_ = false;
        // A signal that came while the loop was ending belongs to this termination.
        drainSignalPipe();
    }
    quitRequested_ = false;
    terminationUnderway_ = false;
    awaitingReply_ = false;
    return 0;
}

void NSApplication::deliverLaunch() {
    launchPending_ = false;
    if (launched_ || !delegate_ || quitRequested_) return;
    launched_ = true;
    delegate_->applicationDidFinishLaunching();
}

void NSApplication::terminate(QObject*) {
    if (terminationUnderway_) return;
    terminationUnderway_ = true;
    const int reply = delegate_ ? delegate_->applicationShouldTerminate(*this) : NSTerminateNow;
    if (reply == NSTerminateCancel) {
        terminationUnderway_ = false;
    } else if (reply == NSTerminateLater) {
        awaitingReply_ = true;
    } else {
        finishTermination();
    }
}

void NSApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!awaitingReply_) return;
    awaitingReply_ = false;
    if (shouldTerminate) {
        finishTermination();
    } else {
        terminationUnderway_ = false;
    }
}

void NSApplication::finishTermination() {
    awaitingReply_ = false;
    if (delegate_) delegate_->applicationWillTerminate();
    quitRequested_ = true;
    if (running_) QCoreApplication::exit(0);
}

void NSApplication::eventLoopEndedFromOutside() {
    // Our own termination has run already; otherwise the loop was ended by
    // Qt itself, as when the desktop session ends, and the delegate's
    // termination runs now. The loop is over, so no reply can hold it.
    running_ = false;
    if (quitRequested_) return;
    if (!terminationUnderway_ && delegate_) {
        terminationUnderway_ = true;
        delegate_->applicationShouldTerminate(*this);
    }
    terminationUnderway_ = true;
    finishTermination();
}

void NSApplication::displayLost() {
    static bool ending = false;
    if (ending) return;
    ending = true;
    SystemLog::log("kwamp: the display is gone: quitting");
    // The delegate's termination hands the sound back. Nothing of the user
    // interface can be taken down without the display, and Qt's own exit
    // must not run: the process ends here, as a quit does, with status 0.
    // Qt reports the loss from the thread that reads the display's events,
    // the main thread, where the delegate runs.
    if (delegate_ && !quitRequested_ && QThread::currentThread() == thread()) {
        delegate_->applicationShouldTerminate(*this);
    }
    std::fflush(nullptr);
    ::_exit(0);
}
