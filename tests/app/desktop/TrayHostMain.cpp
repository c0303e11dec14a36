// A StatusNotifierItem host for the desktop test: starts a private session
// bus and prints "bus ADDRESS", runs the test watcher on it, and when an
// item registers prints "item SERVICE", activates it at X, Y as a click on
// its icon would and prints "activated". Runs until it is ended.
// Usage: kwamp_test_tray_host X Y
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/signalfd.h>

#include "tray/TrayDesktop.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: kwamp_test_tray_host X Y\n", stderr);
        return 2;
    }
    traytest::PrivateSessionBus bus;
    if (bus.address().isEmpty()) {
        std::fputs("kwamp_test_tray_host: dbus-daemon did not start\n", stderr);
        return 1;
    }
    QCoreApplication app(argc, argv);
    // The test ends the host with SIGTERM: it leaves through main, so that
    // the bus's daemon goes with it. Blocked after the daemon was started
    // (it keeps its own signals) and before any thread of Qt's.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    QSocketNotifier onEnding(::signalfd(-1, &ending, SFD_CLOEXEC), QSocketNotifier::Read);
    QObject::connect(&onEnding, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    const int x = QString::fromLocal8Bit(argv[1]).toInt();
    const int y = QString::fromLocal8Bit(argv[2]).toInt();
    traytest::Watcher watcher(bus.address());
    if (!watcher.start()) {
        std::fputs("kwamp_test_tray_host: cannot own the watcher's name\n", stderr);
        return 1;
    }
    traytest::Host host(bus.address());
    std::printf("bus %s\n", qPrintable(bus.address()));
    std::fflush(stdout);
    QObject::connect(&watcher, &traytest::Watcher::StatusNotifierItemRegistered, &app, [&](const QString& service) {
        std::printf("item %s\n", qPrintable(service));
        std::fflush(stdout);
        // After the registration call has been answered, as a panel would.
        QTimer::singleShot(0, &app, [&host, service, x, y] {
            const QDBusMessage reply = host.call(service, "Activate", {x, y});
            std::printf("%s\n", reply.type() == QDBusMessage::ReplyMessage ? "activated"
                                                                            : qPrintable(reply.errorMessage()));
            std::fflush(stdout);
        });
    });
    return app.exec();
}
