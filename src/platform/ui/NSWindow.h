#pragma once
// Windows of an accessory process: none appears in a taskbar or a window
// switcher, and none takes the keyboard focus when shown. The content
// rectangle is in screen points with the origin at the bottom left of the
// primary screen.

#include <QWidget>

#include "platform/ui/NSGeometry.h"

inline constexpr unsigned NSWindowStyleMaskBorderless = 0;

// Window levels: below the normal level a window stays under every other,
// above it over every other.
inline constexpr int kCGMinimumWindowLevelKey = 1;
inline constexpr int kNormalWindowLevel = 0;
// The level for a level key: the lowest level for kCGMinimumWindowLevelKey,
// the normal level for any other key.
int CGWindowLevelForKey(int key);

class NSWindow : public QWidget {
    Q_OBJECT
public:
    // A borderless style mask (0) gives a window without frame or title bar;
    // any other mask, a framed one.
    NSWindow(const NSRect& contentRect, unsigned styleMask);

    // The window's opacity, 0..1 (the desktop may keep it more coarsely).
    void setAlphaValue(double alpha);
    double alphaValue() const { return alpha_; }
    // Mouse events pass through the window to whatever lies under it.
    void setIgnoresMouseEvents(bool ignores);
    bool ignoresMouseEvents() const;
    void setLevel(int level);
    int level() const { return level_; }

    // Shows the window on top of its level, without activating it.
    void orderFront(QObject* sender);

private:
    void setFlag(Qt::WindowType flag, bool on);

    double alpha_ = 1.0;
    int level_ = kNormalWindowLevel;
};
