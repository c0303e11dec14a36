#pragma once
// The status bar: the desktop's system tray. A status item is one tray icon;
// it exists, with its button and its menu, as long as the item is held.
// Releasing the last reference removes the icon. The icon shows once it has
// an image.
//
// Where the icon shows depends on the desktop, and follows it while the item
// lives:
// - a StatusNotifierItem host (KDE's panel, GNOME's AppIndicator extension):
//   our own item on the session bus, announced again to a watcher that
//   restarts;
// - else an XEmbed tray (the X11 tray protocol, through Qt);
// - else nothing can show it. The item then says in the log what a tray
//   needs, and clicks its button once the event loop runs, so that the panel
//   opens as an ordinary window (see NSPopover) instead of nowhere. A watcher
//   that starts later still gets the icon; an XEmbed tray does not.

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>
#include <memory>

#include "platform/ui/NSGeometry.h"
#include "platform/ui/NSImage.h"
#include "platform/ui/NSMenu.h"
#include "platform/ui/TargetAction.h"

class QDBusServiceWatcher;
class QSystemTrayIcon;
class StatusNotifierItem;

inline constexpr double NSVariableStatusItemLength = -1;
inline constexpr double NSSquareStatusItemLength = -2;

// What shows the status item's icon.
enum class NSStatusBarHost { statusNotifierHost, xembedTray, none };

// The clickable icon of a status item. A left click (a host's Activate) sends
// the action, a middle click (SecondaryActivate) the secondary action and a
// vertical wheel turn the scroll action, each with the button as sender; a
// right click opens the item's menu at the pointer. Qt's XEmbed icon reports
// no wheel. The tray shows the image painted at the alpha value.
class NSStatusBarButton : public QObject {
    Q_OBJECT
public:
    ~NSStatusBarButton() override;

    // A null image removes the icon from the tray.
    void setImage(std::shared_ptr<NSImage> image);
    const std::shared_ptr<NSImage>& image() const { return image_; }
    // Clamped to 0..1; not a number counts as 1.
    void setAlphaValue(double alpha);
    double alphaValue() const { return alpha_; }
    // The text a tray shows over the icon; empty: the image's accessibility
    // description.
    void setToolTip(const QString& text);
    const QString& toolTip() const { return toolTip_; }

    void setTarget(QObject* target);
    QObject* target() const { return action_.target(); }
    void setAction(const char* action) { action_.setAction(action); }
    const QByteArray& action() const { return action_.action(); }
    void setSecondaryAction(const char* action) { secondaryAction_.setAction(action); }
    const QByteArray& secondaryAction() const { return secondaryAction_.action(); }
    void setScrollAction(const char* action) { scrollAction_.setAction(action); }
    const QByteArray& scrollAction() const { return scrollAction_.action(); }
    // The wheel turn the scroll action is sent for: 120 per notch, positive
    // away from the user.
    int scrollingDeltaY() const { return scrollingDeltaY_; }

    // The button's own rectangle: origin 0, 0 and the icon's size on screen
    // (22 by 22 while no tray tells it).
    NSRect bounds() const;
    // Where the icon is, in global screen pixels: the XEmbed tray's place for
    // it, or the point a StatusNotifierItem host last activated it at (a
    // 1 by 1 rectangle); invalid while neither is known.
    QRect screenGeometry() const;
    NSStatusBarHost host() const { return host_; }
    // The bus name of the StatusNotifierItem; empty while there is none.
    QString statusNotifierService() const;

    // Clicks the icon as the user would.
    void performClick();

    // The icon as handed to the tray: the image painted at the alpha value.
    QIcon paintedIcon() const { return painted_; }

private:
    friend class NSStatusItem;
    explicit NSStatusBarButton(NSMenu* menu);
    void repaint();
    void present();
    void chooseHost();
    void watcherOwnerChanged(const QString& newOwner);
    void makeXEmbedIcon();
    void useStatusNotifierHost();
    void activatedAt(QPoint where);
    void scrolled(int delta);

    NSMenu* menu_;
    std::shared_ptr<NSImage> image_;
    double alpha_ = 1.0;
    QString toolTip_;
    QIcon painted_;
    // What painted_ shows: a drawing (its icon's cache key, and the theme it
    // was looked up in) at an alpha value.
    struct Painting {
        qint64 drawing = 0;
        QString theme;
        double alpha = 1.0;
        bool operator==(const Painting&) const = default;
    };
    Painting painting_;
    TargetAction action_;
    TargetAction secondaryAction_;
    TargetAction scrollAction_;
    int scrollingDeltaY_ = 0;
    QRect activatedAt_;
    NSStatusBarHost host_ = NSStatusBarHost::none;
    QDBusServiceWatcher* watcher_ = nullptr;
    std::unique_ptr<StatusNotifierItem> item_;
    std::unique_ptr<QSystemTrayIcon> tray_;
};

class NSStatusItem {
public:
    explicit NSStatusItem(double length);
    ~NSStatusItem();
    NSStatusItem(const NSStatusItem&) = delete;
    NSStatusItem& operator=(const NSStatusItem&) = delete;

    // Never null while the item exists.
    NSStatusBarButton* button() const { return button_.get(); }
    // The menu of a right click on the icon; empty until items are added.
    NSMenu* menu() const { return menu_.get(); }
    double length() const { return length_; }

private:
    double length_;
    std::unique_ptr<NSMenu> menu_;
    std::unique_ptr<NSStatusBarButton> button_;
};

class NSStatusBar {
public:
    static NSStatusBar& systemStatusBar();
    // `length`: NSSquareStatusItemLength, NSVariableStatusItemLength or a width
    // in points; a tray icon is square whatever is asked.
    std::shared_ptr<NSStatusItem> statusItemWithLength(double length);
};
