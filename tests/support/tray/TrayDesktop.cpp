/*
 * Starts a dbus-daemon, a watcher and a host for tray tests, and pumps the event loop while they
 * talk. The daemon's printed address goes into the environment and to the watcher and the host,
 * which each open a named connection to it. Items register with the watcher, which drops them when
 * their bus name loses its owner; the host calls the items directly. The three objects are
 * file-level globals: startBus() must come before startTray(), and finish() destroys them in
 * reverse.
 */
#include "tray/TrayDesktop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <memory>

extern char** environ;

namespace traytest {

namespace {

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";

// No <servicedir>: nothing on the test's bus starts on demand, neither
// desktop services nor the accessibility bus.
constexpr char kConfig[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>session</type>\n"
    "  <listen>unix:dir=%1</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "    <allow own=\"*\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

}  // namespace

// ---- PrivateSessionBus

PrivateSessionBus::PrivateSessionBus() {
    // mkdtemp writes the unique suffix over the X's in place, so this must be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/kwamp-bus-XXXXXX";
    if (!::mkdtemp(folder)) return;
    folder_ = QString::fromLocal8Bit(folder);
    const QString config = QDir(folder_).filePath("bus.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(QString::fromLatin1(kConfig).arg(folder_).toUtf8());
    file.close();

    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the daemon, except for the copy that dup2 makes as
    // its standard output. With the parent's write end closed too, a daemon that exits early gives
    // end of file below instead of a read that hangs.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    const QByteArray configArgument = "--config-file=" + config.toLocal8Bit();
    char program[] = "dbus-daemon";
    char noFork[] = "--nofork";
    char printAddress[] = "--print-address=1";
    char* argv[] = {program, noFork, const_cast<char*>(configArgument.constData()), printAddress, nullptr};
    const int spawned = posix_spawnp(&pid_, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        pid_ = -1;
        ::close(pipeFds[0]);
        return;
    }
    // The daemon prints its address once it listens.
    QByteArray line;
    char c = 0;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') line.append(c);
    ::close(pipeFds[0]);
    // End of file before any output leaves the line empty: the address stays empty and the
    // environment is not touched.
    address_ = QString::fromLocal8Bit(line.trimmed());
    if (!address_.isEmpty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", line.trimmed().constData(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Waiting reaps the child and makes sure that the daemon is gone before the folder holding
        // its configuration and socket is removed.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (!folder_.isEmpty()) QDir(folder_).removeRecursively();
}

// ---- Watcher

Watcher::Watcher(QString address) : address_(std::move(address)) {}

Watcher::~Watcher() { stop(); }

bool Watcher::start() {
    if (running_) return true;
    // Qt looks connections up by name, so every start uses a fresh one: the first is
    // kwamp-test-watcher-1, the next after a stop kwamp-test-watcher-2.
    connectionName_ = QStringLiteral("kwamp-test-watcher-%1").arg(++generation_);
    QDBusConnection bus = QDBusConnection::connectToBus(address_, connectionName_);
    if (!bus.isConnected()) return false;
    // Every name's changes, subscribed before the name is taken: an item
    // that goes right after registering is still seen going.
    bus.connect("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", this,
                SLOT(nameOwnerChanged(QString, QString, QString)));
    // The object is exported before the name is requested, so whoever sees the name appear can
    // already call it. If the export fails, the && skips the name request.
    running_ = bus.registerObject("/StatusNotifierWatcher", this,
                                  QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals |
                                      QDBusConnection::ExportAllProperties) &&
               bus.registerService("org.kde.StatusNotifierWatcher");
    return running_;
}

void Watcher::stop() {
    if (connectionName_.isEmpty()) return;
    // Released first and answered: once stop() returns, no one on the bus
    // sees the name owned any more.
    QDBusConnection(connectionName_).unregisterService("org.kde.StatusNotifierWatcher");
    QDBusConnection::disconnectFromBus(connectionName_);
    connectionName_.clear();
    running_ = false;
    // Items must register again after a restart; registrations_ is kept, as it counts over the
    // watcher's whole life.
    items_.clear();
}

void Watcher::RegisterStatusNotifierItem(const QString& service) {
    ++registrations_;
    // A repeated registration is counted and announced again, but the item is listed once.
    if (!items_.contains(service)) items_.append(service);
    emit StatusNotifierItemRegistered(service);
}

void Watcher::RegisterStatusNotifierHost(const QString&) { emit StatusNotifierHostRegistered(); }

void Watcher::nameOwnerChanged(const QString& name, const QString&, const QString& newOwner) {
    // An empty new owner means that the name has left the bus. A name passed to another connection
    // keeps its item, and removeOne() is false for names that never registered, so those emit
    // nothing.
    if (!newOwner.isEmpty() || !items_.removeOne(name)) return;
    emit StatusNotifierItemUnregistered(name);
}

// ---- Host

class SignalCounter : public QObject {
    Q_OBJECT
public:
    QMap<QString, int> counts;
public slots:
    void seen(const QDBusMessage& message) { ++counts[message.member()]; }
};

Host::Host(const QString& address)
    : bus_(QDBusConnection::connectToBus(address, QStringLiteral("kwamp-test-host"))), counter_(new SignalCounter) {}

Host::~Host() {
    delete counter_;
    QDBusConnection::disconnectFromBus(QStringLiteral("kwamp-test-host"));
}

QDBusMessage Host::call(const QString& service, const QString& method, const QVariantList& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, kItemPath, kItemInterface, method);
    message.setArguments(arguments);
    // BlockWithGui keeps the event loop running during the wait; a plain block would stop an item
    // in this same thread from answering.
    return bus_.call(message, QDBus::BlockWithGui);
}

QVariant Host::property(const QString& service, const QString& name) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, kItemPath, "org.freedesktop.DBus.Properties", "Get");
    message.setArguments({QString::fromLatin1(kItemInterface), name});
    const QDBusMessage reply = bus_.call(message, QDBus::BlockWithGui);
    // An error reply, such as one for an unknown property, gives an invalid QVariant.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
}

void Host::countSignal(const QString& service, const QString& name) {
    // Every item of the process sends from one connection: a signal counted
    // before would count this item's too.
    delete counter_;
    // Deleting the old receiver ends its subscription, and the new one starts with an empty map,
    // so counts begin at 0.
    counter_ = new SignalCounter;
    bus_.connect(service, kItemPath, kItemInterface, name, counter_, SLOT(seen(QDBusMessage)));
}

int Host::signalCount(const QString& name) const { return counter_->counts.value(name); }

// ---- the event loop

bool processEventsUntil(const std::function<bool()>& done) {
    bool gaveUp = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&gaveUp] { gaveUp = true; });
    // The timer also wakes the loop: WaitForMoreEvents sleeps until something arrives, so on a
    // silent bus the timeout is what lets gaveUp be checked. The condition is tested first, so one
    // that already holds returns true without processing events.
    guard.start(60'000);
    while (!done()) {
        if (gaveUp) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// ---- TrayDesktop

namespace {
std::unique_ptr<PrivateSessionBus> gBus;
std::unique_ptr<Watcher> gWatcher;
std::unique_ptr<Host> gHost;
}  // namespace

void TrayDesktop::startBus() { gBus = std::make_unique<PrivateSessionBus>(); }

void TrayDesktop::startTray() {
    gWatcher = std::make_unique<Watcher>(gBus->address());
    gWatcher->start();
    gHost = std::make_unique<Host>(gBus->address());
}

void TrayDesktop::finish() {
    // The host and the watcher disconnect while the daemon still runs; the bus goes last.
    gHost.reset();
    gWatcher.reset();
    gBus.reset();
}

PrivateSessionBus& TrayDesktop::bus() { return *gBus; }
Watcher& TrayDesktop::watcher() { return *gWatcher; }
Host& TrayDesktop::host() { return *gHost; }

}  // namespace traytest

#include "TrayDesktop.moc"
