#pragma once
// kwAmp's icon in a StatusNotifierItem host (the tray of KDE's panel, of
// GNOME with the AppIndicator extension): an org.kde.StatusNotifierItem
// object at /StatusNotifierItem under a bus name of its own,
// "org.kde.StatusNotifierItem-<pid>-<n>", announced to the host's
// org.kde.StatusNotifierWatcher. Hosts read the properties below and call
// the four methods; the item tells them of a changed icon or tooltip by its
// signals. It has no D-Bus menu, so hosts ask for the context menu by
// calling ContextMenu.
//
// Main thread only.

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPoint>
#include <QString>
#include <functional>

// One size of an icon: width by height pixels, each four bytes A, R, G, B
// (ARGB32 in network byte order), row by row from the top.
struct SniPixmap {
    int width = 0;
    int height = 0;
    QByteArray argb;

    bool operator==(const SniPixmap&) const = default;
};
using SniPixmaps = QList<SniPixmap>;

struct SniToolTip {
    QString iconName;
    SniPixmaps pixmaps;
    QString title;
    QString text;
};

Q_DECLARE_METATYPE(SniPixmap)
Q_DECLARE_METATYPE(SniToolTip)

QDBusArgument& operator<<(QDBusArgument& out, const SniPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& in, SniPixmap& pixmap);
QDBusArgument& operator<<(QDBusArgument& out, const SniToolTip& toolTip);
const QDBusArgument& operator>>(const QDBusArgument& in, SniToolTip& toolTip);

// `icon` at each of `sides` (square), in the order given.
SniPixmaps sniPixmaps(const QIcon& icon, const QList<int>& sides);

inline constexpr char kStatusNotifierWatcherService[] = "org.kde.StatusNotifierWatcher";

class StatusNotifierItem : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(SniPixmaps IconPixmap READ iconPixmap)
    Q_PROPERTY(SniToolTip ToolTip READ toolTip)

public:
    // Takes a bus name of its own on `bus` and exports the object there;
    // isExported() says whether both worked (a log line says why not).
    explicit StatusNotifierItem(QDBusConnection bus);
    ~StatusNotifierItem() override;

    bool isExported() const { return exported_; }
    const QString& serviceName() const { return service_; }

    // Announces the item to the watcher now on the bus; the answer comes
    // later, and a refusal is logged. Called again for a watcher that
    // restarted, since a new watcher knows no items.
    void registerWithWatcher();

    // The icon by theme name (empty: none) and as pixmaps; hosts take the
    // name when they find it in their theme. Hosts hear of it only when it
    // changed, since they load the icon anew each time.
    void setIcon(const QString& themeName, const SniPixmaps& pixmaps);
    void setToolTipText(const QString& text);

    // What a host asked for, at a point in global screen pixels.
    std::function<void(QPoint)> onActivate;
    std::function<void(QPoint)> onSecondaryActivate;
    std::function<void(QPoint)> onContextMenu;
    // A vertical wheel turn; 120 is one notch, positive away from the user.
    std::function<void(int)> onVerticalScroll;

    QString category() const { return QStringLiteral("Hardware"); }
    QString id() const { return QStringLiteral("kwamp"); }
    QString title() const { return QStringLiteral("kwAmp"); }
    QString status() const { return QStringLiteral("Active"); }
    int windowId() const { return 0; }
    bool itemIsMenu() const { return false; }
    const QString& iconName() const { return iconName_; }
    const SniPixmaps& iconPixmap() const { return pixmaps_; }
    SniToolTip toolTip() const;

public slots:
    Q_SCRIPTABLE void Activate(int x, int y);
    Q_SCRIPTABLE void SecondaryActivate(int x, int y);
    Q_SCRIPTABLE void ContextMenu(int x, int y);
    Q_SCRIPTABLE void Scroll(int delta, const QString& orientation);

signals:
    // Title and status never change; hosts subscribe to their signals all the same.
    Q_SCRIPTABLE void NewTitle();
    Q_SCRIPTABLE void NewIcon();
    Q_SCRIPTABLE void NewToolTip();
    Q_SCRIPTABLE void NewStatus(const QString& status);

private:
    QDBusConnection bus_;
    QString service_;
    bool exported_ = false;
    QString iconName_;
    SniPixmaps pixmaps_;
    QString toolTipText_;
};
