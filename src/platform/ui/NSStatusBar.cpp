/*
 * Chooses what shows a tray icon, paints that icon and turns the user's input on it into
 * target-action messages. Changes to the image, alpha value, tool tip or host all end in
 * present(), which brings either the Qt tray or the StatusNotifierItem up to date with the
 * button's fields. Input comes back through the callbacks set up with each of the two. The choice
 * of host is made once at construction, and a D-Bus service watch can later move the icon to a
 * StatusNotifierItem host.
 */
#include "platform/ui/NSStatusBar.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cmath>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/SystemLog.h"
#include "platform/ui/StatusNotifierItem.h"

namespace {
// Both repaint() and present() go through these sides, so each pixmap asked of painted_ for the
// item has been painted at that size.
constexpr int kPaintedSizes[] = {16, 22, 24, 32, 48, 64};
constexpr double kDefaultSide = 22;

// Without a session bus there is no interface to ask, which counts as no watcher; a failed query
// also reads as false.
bool watcherRunning(const QDBusConnection& bus) {
    const QDBusConnectionInterface* daemon = bus.isConnected() ? bus.interface() : nullptr;
    return daemon && daemon->isServiceRegistered(QLatin1String(kStatusNotifierWatcherService)).value();
}
}  // namespace

// The watch is set up before chooseHost() asks whether a watcher runs, so one that starts in
// between is still reported.
NSStatusBarButton::NSStatusBarButton(NSMenu* menu) : menu_(menu) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        watcher_ = new QDBusServiceWatcher(QLatin1String(kStatusNotifierWatcherService), bus,
                                           QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString&, const QString& newOwner) { watcherOwnerChanged(newOwner); });
    }
    chooseHost();
    if (host_ != NSStatusBarHost::none) return;
    SystemLog::log("kwamp: nothing shows tray icons on this desktop: a tray needs a StatusNotifierItem host "
                   "(on GNOME, the AppIndicator extension); the panel opens as a window");
    // Posted, so that whoever made the item has set the action by then.
    const QPointer<NSStatusBarButton> self(this);
    DispatchQueue::main().async([self] {
        // By the time this runs the button may be gone, or a watcher may have started and given
        // the icon a host; in both cases no click must follow.
        if (self && self->host_ == NSStatusBarHost::none) self->performClick();
    });
}

// Defined here because the unique_ptr members need the complete StatusNotifierItem and
// QSystemTrayIcon types, which the header only declares.
NSStatusBarButton::~NSStatusBarButton() = default;

// Runs from the constructor, before there is an image, so the present() reached from here shows no
// icon yet.
void NSStatusBarButton::chooseHost() {
    if (watcherRunning(QDBusConnection::sessionBus())) {
        useStatusNotifierHost();
    } else if (QSystemTrayIcon::isSystemTrayAvailable()) {
        host_ = NSStatusBarHost::xembedTray;
        makeXEmbedIcon();
    } else {
        host_ = NSStatusBarHost::none;
    }
}

void NSStatusBarButton::watcherOwnerChanged(const QString& newOwner) {
    // A watcher that went away takes its host's icons with it; the item stays
    // on the bus for the next one.
    if (newOwner.isEmpty()) return;
    if (host_ == NSStatusBarHost::statusNotifierHost) {
        // A restarted watcher does not know the item, so it is announced again. Without an image
        // there is no item, and present() registers one when it makes it.
        if (item_) item_->registerWithWatcher();
        return;
    }
    useStatusNotifierHost();
}

void NSStatusBarButton::useStatusNotifierHost() {
    // A desktop with both shows the icon once, as our item.
    tray_.reset();
    // Set before present(), which does nothing for the item under another host; the tray has to be
    // gone too, as present() serves it first.
    host_ = NSStatusBarHost::statusNotifierHost;
    present();
}

// Made only where no watcher runs: where one does, Qt's tray would announce
// an item of its own to it.
void NSStatusBarButton::makeXEmbedIcon() {
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setContextMenu(menu_->qMenu());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger) performClick();
        if (why == QSystemTrayIcon::MiddleClick) secondaryAction_.send(this);
    });
    present();
}

void NSStatusBarButton::setImage(std::shared_ptr<NSImage> image) {
    image_ = std::move(image);
    repaint();
}

void NSStatusBarButton::setAlphaValue(double alpha) {
    // NaN is caught first because std::clamp would let it through; 1.7 becomes 1 and -0.2 becomes
    // 0.
    alpha_ = std::isnan(alpha) ? 1.0 : std::clamp(alpha, 0.0, 1.0);
    repaint();
}

void NSStatusBarButton::setToolTip(const QString& text) {
    toolTip_ = text;
    present();
}

void NSStatusBarButton::setTarget(QObject* target) {
    action_.setTarget(target);
    secondaryAction_.setTarget(target);
    scrollAction_.setTarget(target);
}

void NSStatusBarButton::repaint() {
    // The same painting again is not made anew: the tray would get new
    // pixmaps, and Qt keeps a copy of every pixmap an icon hands out.
    const Painting painting{image_ ? image_->icon().cacheKey() : 0, QIcon::themeName(), alpha_};
    if (painting == painting_) {
        // Still needed with unchanged pixels: another image can share the drawing but bring a
        // different accessibility description, which may be the tool tip.
        present();
        return;
    }
    painting_ = painting;
    painted_ = QIcon();
    if (image_) {
        for (int side : kPaintedSizes) {
            const QPixmap source = image_->icon().pixmap(side, side);
            QImage canvas(side, side, QImage::Format_ARGB32_Premultiplied);
            canvas.fill(Qt::transparent);
            QPainter painter(&canvas);
            painter.setOpacity(alpha_);
            // An icon may return a pixmap smaller than asked; it is centred, so a 16 pixel source
            // on a 24 pixel canvas starts at (24 - 16) / 2 = 4.
            painter.drawPixmap((side - source.width()) / 2, (side - source.height()) / 2, source);
            painter.end();
            painted_.addPixmap(QPixmap::fromImage(canvas));
        }
    }
    present();
}

// Can be called at any time, as it works from the current fields alone. A null image hides the Qt
// tray icon but keeps its object, while the StatusNotifierItem is destroyed and a later image
// makes a new one under a new bus name.
void NSStatusBarButton::present() {
    const QString tip = toolTip_.isEmpty() && image_ ? image_->accessibilityDescription() : toolTip_;
    if (tray_) {
        if (!image_) {
            tray_->hide();
            tray_->setIcon(QIcon());
            tray_->setToolTip(QString());
            return;
        }
        tray_->setIcon(painted_);
        tray_->setToolTip(tip);
        tray_->show();
        return;
    }
    if (host_ != NSStatusBarHost::statusNotifierHost) return;
    if (!image_) {
        item_.reset();
        return;
    }
    if (!item_) {
        item_ = std::make_unique<StatusNotifierItem>(QDBusConnection::sessionBus());
        // The callbacks capture the button without a guard; the button owns the item, so they do
        // not outlive it.
        item_->onActivate = [this](QPoint where) { activatedAt(where); };
        item_->onSecondaryActivate = [this](QPoint) { secondaryAction_.send(this); };
        item_->onContextMenu = [this](QPoint where) { menu_->popUpAtScreenPoint(where); };
        item_->onVerticalScroll = [this](int delta) { scrolled(delta); };
        // The call is asynchronous: the icon and tool tip are set below before control returns to
        // the event loop.
        item_->registerWithWatcher();
    }
    QList<int> sides(std::begin(kPaintedSizes), std::end(kPaintedSizes));
    // A host draws a themed icon as the theme has it, never dimmed: a dimmed
    // icon goes by its pixmaps alone.
    item_->setIcon(alpha_ < 1.0 ? QString() : image_->icon().name(), sniPixmaps(painted_, sides));
    item_->setToolTipText(tip);
}

QString NSStatusBarButton::statusNotifierService() const {
    return item_ && item_->isExported() ? item_->serviceName() : QString();
}

void NSStatusBarButton::activatedAt(QPoint where) {
    // Stored before the click is sent, so that the action can read the place from
    // screenGeometry(). The size is 1 by 1 because an empty QRect is not valid.
    activatedAt_ = QRect(where, QSize(1, 1));
    performClick();
}

void NSStatusBarButton::scrolled(int delta) {
    // Stored first because the action takes no delta; its receiver reads scrollingDeltaY() from
    // the sender.
    scrollingDeltaY_ = delta;
    scrollAction_.send(this);
}

QRect NSStatusBarButton::screenGeometry() const {
    if (host_ == NSStatusBarHost::xembedTray && tray_) return tray_->geometry();
    if (host_ == NSStatusBarHost::statusNotifierHost) return activatedAt_;
    return {};
}

NSRect NSStatusBarButton::bounds() const {
    // A StatusNotifierItem host tells only a point, whose 1 by 1 rectangle is no icon size, so the
    // default side is used there.
    const QRect where = host_ == NSStatusBarHost::xembedTray ? screenGeometry() : QRect();
    if (!where.isValid()) return {0, 0, kDefaultSide, kDefaultSide};
    return {0, 0, static_cast<double>(where.width()), static_cast<double>(where.height())};
}

void NSStatusBarButton::performClick() { action_.send(this); }

// The members are initialised in the order they are declared: menu_ has to stay before button_,
// which keeps a plain pointer to the menu.
NSStatusItem::NSStatusItem(double length)
    : length_(length), menu_(std::make_unique<NSMenu>()), button_(new NSStatusBarButton(menu_.get())) {}

NSStatusItem::~NSStatusItem() {
    // The button's tray hands the menu back before the menu goes.
    button_.reset();
}

NSStatusBar& NSStatusBar::systemStatusBar() {
    static NSStatusBar bar;
    return bar;
}

std::shared_ptr<NSStatusItem> NSStatusBar::statusItemWithLength(double length) {
    return std::make_shared<NSStatusItem>(length);
}
