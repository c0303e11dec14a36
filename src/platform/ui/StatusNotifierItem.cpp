/*
 * Exports one tray icon as an object on the session bus, under a bus name of its own, and
 * announces it to the watcher. The setters store the icon and tool tip and then signal the change,
 * while calls from a host are passed to the owner's callbacks. exported_ is set only once both the
 * name and the object are registered, and both the announcement and the cleanup depend on it.
 */
#include "platform/ui/StatusNotifierItem.h"

#include <unistd.h>

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QImage>
#include <QPixmap>
#include <QtEndian>
#include <atomic>

#include "platform/foundation/SystemLog.h"

namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kWatcherInterface[] = "org.kde.StatusNotifierWatcher";

// The static initialiser runs once per process however many items are made. The constructor calls
// this before exporting the object, since QtDBus can only marshal custom types it knows.
void registerTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<SniPixmap>();
        qDBusRegisterMetaType<SniPixmaps>();
        qDBusRegisterMetaType<SniToolTip>();
        return true;
    }();
    (void)registered;
}

// The counter keeps names apart within a process, also when an icon is removed and made again:
// process 4321 gets names ending in -4321-1, then -4321-2.
QString nextServiceName() {
    static std::atomic<int> counter{0};
    return QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
        .arg(::getpid())
        .arg(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

}  // namespace

// The order of the fields is the wire format, so the reading operator below has to take them in
// the same order.
QDBusArgument& operator<<(QDBusArgument& out, const SniPixmap& pixmap) {
    out.beginStructure();
    out << pixmap.width << pixmap.height << pixmap.argb;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, SniPixmap& pixmap) {
    in.beginStructure();
    in >> pixmap.width >> pixmap.height >> pixmap.argb;
    in.endStructure();
    return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const SniToolTip& toolTip) {
    out.beginStructure();
    out << toolTip.iconName << toolTip.pixmaps << toolTip.title << toolTip.text;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, SniToolTip& toolTip) {
    in.beginStructure();
    in >> toolTip.iconName >> toolTip.pixmaps >> toolTip.title >> toolTip.text;
    in.endStructure();
    return in;
}

// Sizes for which the icon has no pixmap are left out, so the result can be shorter than `sides`
// or empty. Each entry records the size the icon really returned, which may differ from the one
// asked.
SniPixmaps sniPixmaps(const QIcon& icon, const QList<int>& sides) {
    SniPixmaps pixmaps;
    for (int side : sides) {
        const QImage image = icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull()) continue;
        // Four bytes per pixel: a 22 by 22 image takes 1936 bytes.
        SniPixmap pixmap{image.width(), image.height(), QByteArray(image.width() * image.height() * 4, '\0')};
        auto* out = reinterpret_cast<uchar*>(pixmap.argb.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            // Writes each pixel as the bytes A, R, G, B whatever the machine's byte order:
            // 0xFF102030 becomes FF 10 20 30.
            for (int x = 0; x < image.width(); ++x, out += 4) qToBigEndian<quint32>(row[x], out);
        }
        pixmaps.append(std::move(pixmap));
    }
    return pixmaps;
}

StatusNotifierItem::StatusNotifierItem(QDBusConnection bus) : bus_(std::move(bus)), service_(nextServiceName()) {
    registerTypes();
    if (!bus_.registerService(service_)) {
        SystemLog::log("kwamp: cannot take the tray item's bus name %s: %s", qPrintable(service_),
                       qPrintable(bus_.lastError().message()));
        return;
    }
    if (!bus_.registerObject(kItemPath, this,
                             QDBusConnection::ExportAllProperties | QDBusConnection::ExportScriptableSlots |
                                 QDBusConnection::ExportScriptableSignals)) {
        SystemLog::log("kwamp: cannot export the tray item on the session bus");
        // Gives the name back, so that an item that failed to export holds nothing on the bus; the
        // destructor skips such an item.
        bus_.unregisterService(service_);
        return;
    }
    exported_ = true;
}

StatusNotifierItem::~StatusNotifierItem() {
    if (!exported_) return;
    bus_.unregisterObject(kItemPath);
    bus_.unregisterService(service_);
}

// May be called again for the same item, as it is when a watcher restarts. The call does not wait
// for the answer, so a slow watcher cannot block the interface; a refusal is only logged.
void StatusNotifierItem::registerWithWatcher() {
    if (!exported_) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kStatusNotifierWatcherService, kWatcherPath,
                                                       kWatcherInterface, QStringLiteral("RegisterStatusNotifierItem"));
    call << service_;
    // Parented to the item, so an item destroyed before the answer takes the pending call's
    // watcher with it.
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* answered) {
        const QDBusPendingReply<> reply = *answered;
        if (reply.isError()) {
            SystemLog::log("kwamp: the tray did not take the icon: %s", qPrintable(reply.error().message()));
        }
        // Deferred because the object is still emitting the signal being handled.
        answered->deleteLater();
    });
}

void StatusNotifierItem::setIcon(const QString& themeName, const SniPixmaps& pixmaps) {
    // Equal values send no signal, which lets the button call this on every present() without
    // making hosts fetch the icon again.
    if (themeName == iconName_ && pixmaps == pixmaps_) return;
    iconName_ = themeName;
    pixmaps_ = pixmaps;
    // Sent after the fields are stored, because the signal carries no icon and a host reads the
    // new one back.
    emit NewIcon();
}

void StatusNotifierItem::setToolTipText(const QString& text) {
    if (text == toolTipText_) return;
    toolTipText_ = text;
    emit NewToolTip();
}

// Icon name and pixmaps stay empty, so the tool tip carries only the title and the text.
SniToolTip StatusNotifierItem::toolTip() const { return {QString(), {}, title(), toolTipText_}; }

// An unset callback makes the call do nothing; the same holds for the other calls from a host
// below.
void StatusNotifierItem::Activate(int x, int y) {
    if (onActivate) onActivate({x, y});
}

void StatusNotifierItem::SecondaryActivate(int x, int y) {
    if (onSecondaryActivate) onSecondaryActivate({x, y});
}

void StatusNotifierItem::ContextMenu(int x, int y) {
    if (onContextMenu) onContextMenu({x, y});
}

void StatusNotifierItem::Scroll(int delta, const QString& orientation) {
    // The orientation is compared without regard to case, so "Vertical" counts too; turns in other
    // directions are dropped.
    if (orientation.compare(QLatin1String("vertical"), Qt::CaseInsensitive) == 0 && onVerticalScroll) {
        onVerticalScroll(delta);
    }
}
