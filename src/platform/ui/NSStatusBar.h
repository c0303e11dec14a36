#pragma once
// The status bar: the desktop's system tray. A status item is one tray icon;
// it exists, with its button, as long as the item is held, also where no tray
// is there to show it (the icon appears if a tray starts later). Releasing
// the last reference removes the icon. The icon shows once it has an image.

#include <QIcon>
#include <QObject>
#include <QRect>
#include <memory>

#include "platform/ui/NSGeometry.h"
#include "platform/ui/NSImage.h"
#include "platform/ui/TargetAction.h"

class QSystemTrayIcon;

inline constexpr double NSVariableStatusItemLength = -1;
inline constexpr double NSSquareStatusItemLength = -2;

// The clickable icon of a status item. A left click sends the action with the
// button as sender. The tray shows the image painted at the alpha value.
class NSStatusBarButton : public QObject {
    Q_OBJECT
public:
    // A null image removes the icon from the tray.
    void setImage(std::shared_ptr<NSImage> image);
    const std::shared_ptr<NSImage>& image() const { return image_; }
    // Clamped to 0..1; not a number counts as 1.
    void setAlphaValue(double alpha);
    double alphaValue() const { return alpha_; }

    void setTarget(QObject* target) { targetAction_.setTarget(target); }
    QObject* target() const { return targetAction_.target(); }
    void setAction(const char* action) { targetAction_.setAction(action); }
    const QByteArray& action() const { return targetAction_.action(); }

    // The button's own rectangle: origin 0, 0 and the icon's size on screen
    // (22 by 22 while no tray tells it).
    NSRect bounds() const;
    // Where the tray shows the icon, in global screen pixels; invalid while
    // no tray shows it.
    QRect screenGeometry() const;

    // Clicks the icon as the user would.
    void performClick();

    // The icon as handed to the tray: the image painted at the alpha value.
    QIcon paintedIcon() const;

private:
    friend class NSStatusItem;
    explicit NSStatusBarButton(QSystemTrayIcon* tray);
    void repaint();

    QSystemTrayIcon* tray_;
    std::shared_ptr<NSImage> image_;
    double alpha_ = 1.0;
    TargetAction targetAction_;
};

class NSStatusItem {
public:
    explicit NSStatusItem(double length);
    ~NSStatusItem();
    NSStatusItem(const NSStatusItem&) = delete;
    NSStatusItem& operator=(const NSStatusItem&) = delete;

    // Never null while the item exists.
    NSStatusBarButton* button() const { return button_.get(); }
    double length() const { return length_; }

private:
    double length_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<NSStatusBarButton> button_;
};

class NSStatusBar {
public:
    static NSStatusBar& systemStatusBar();
    // `length`: NSSquareStatusItemLength, NSVariableStatusItemLength or a width
    // in points; a tray icon is square whatever is asked.
    std::shared_ptr<NSStatusItem> statusItemWithLength(double length);
};
