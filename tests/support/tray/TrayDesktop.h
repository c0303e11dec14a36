#pragma once
// A desktop's tray on a private session bus, for the tests of the status
// item and of the application: a dbus-daemon of the test's own (nothing it
// does reaches the user's desktop), a minimal StatusNotifierWatcher, and a
// host that clicks, scrolls and reads items as a panel does. Watcher and host
// each have a connection of their own, as separate processes would.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <sys/types.h>

namespace traytest {

class SignalCounter;

// A dbus-daemon with no service activation, listening in a temporary folder,
// set as the session bus (DBUS_SESSION_BUS_ADDRESS) while it runs. Start it
// before anything in the process uses the session bus.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Empty when the daemon did not start.
    const QString& address() const { return address_; }

private:
    QString folder_;
    QString address_;
    pid_t pid_ = -1;
};

// org.kde.StatusNotifierWatcher at /StatusNotifierWatcher. It keeps the items
// that registered while their bus names live. stop() ends its connection, as
// a watcher process that ends; start() comes back under a new connection.
class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    explicit Watcher(QString address);
    ~Watcher() override;

    bool start();
    void stop();
    bool isRunning() const { return running_; }

    QStringList registeredItems() const { return items_; }
    // Every registration since construction, the repeated ones included.
    int registrations() const { return registrations_; }
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public slots:
    Q_SCRIPTABLE void RegisterStatusNotifierItem(const QString& service);
    Q_SCRIPTABLE void RegisterStatusNotifierHost(const QString& service);

private slots:
    void nameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

signals:
    Q_SCRIPTABLE void StatusNotifierItemRegistered(const QString& service);
    Q_SCRIPTABLE void StatusNotifierItemUnregistered(const QString& service);
    Q_SCRIPTABLE void StatusNotifierHostRegistered();

private:
    QString address_;
    QString connectionName_;
    int generation_ = 0;
    bool running_ = false;
    QStringList items_;
    int registrations_ = 0;
};

// A panel's side of an item: its methods and properties, called on the
// item's bus name. Calls wait for the answer while the event loop runs, so an
// item in the same process answers.
class Host {
public:
    explicit Host(const QString& address);
    ~Host();

    QDBusMessage call(const QString& service, const QString& method, const QVariantList& arguments);
    // The property's value; a structure arrives as a QDBusArgument.
    QVariant property(const QString& service, const QString& name);
    // Counts the item's signal `name` from now on, and no other.
    void countSignal(const QString& service, const QString& name);
    int signalCount(const QString& name) const;

private:
    QDBusConnection bus_;
    SignalCounter* counter_;
};

// Runs the event loop until `done` holds; false if it never does (a guard
// that only a hang reaches, not a measure of time).
bool processEventsUntil(const std::function<bool()>& done);

// The test program's tray, made in the test environment's set-up: the bus by
// startBus() before the Qt application exists, a running watcher and the host
// by startTray() after; finish() ends them in the tear-down.
struct TrayDesktop {
    static void startBus();
    static void startTray();
    static void finish();
    static PrivateSessionBus& bus();
    static Watcher& watcher();
    static Host& host();
};

}  // namespace traytest
