/*
 * Wraps a Qt tool window that shows without taking focus and is placed in bottom-left screen
 * coordinates. Level and mouse transparency are both kept as Qt window flags and changed through
 * setFlag(), which hides the shortcomings of changing flags on a visible window.
 */
#include "platform/ui/NSWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <climits>
#include <cmath>

int CGWindowLevelForKey(int key) { return key == kCGMinimumWindowLevelKey ? INT_MIN + 1 : kNormalWindowLevel; }

NSWindow::NSWindow(const NSRect& contentRect, unsigned styleMask) {
    Qt::WindowFlags flags = Qt::Tool | Qt::WindowDoesNotAcceptFocus;
    if (styleMask == NSWindowStyleMaskBorderless) {
        // Borderless windows are ours alone to place: the window manager
        // neither decorates nor moves them.
        flags |= Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint;
    }
    setWindowFlags(flags);
    setAttribute(Qt::WA_ShowWithoutActivating);
    const QScreen* screen = QGuiApplication::primaryScreen();
    // The primary screen's height turns the bottom-left origin into Qt's top-left one; with no
    // screen, 0 stands in.
    setGeometry(toTopLeft(contentRect, screen ? screen->geometry().height() : 0));
}

void NSWindow::setFlag(Qt::WindowType flag, bool on) {
    // An unchanged flag returns early, which spares a visible window being hidden and shown again.
    if (windowFlags().testFlag(flag) == on) return;
    // Qt hides a window whose flags change; it is shown again as it was.
    const bool shown = isVisible();
    setWindowFlag(flag, on);
    if (shown) show();
}

void NSWindow::setAlphaValue(double alpha) {
    alpha_ = std::isnan(alpha) ? 1.0 : std::clamp(alpha, 0.0, 1.0);
    setWindowOpacity(alpha_);
}

void NSWindow::setIgnoresMouseEvents(bool ignores) { setFlag(Qt::WindowTransparentForInput, ignores); }

bool NSWindow::ignoresMouseEvents() const { return windowFlags().testFlag(Qt::WindowTransparentForInput); }

void NSWindow::setLevel(int level) {
    level_ = level;
    // The two flags exclude each other: a level of -1 sets only the bottom one, 1 only the top
    // one, and 0 clears both.
    setFlag(Qt::WindowStaysOnBottomHint, level < kNormalWindowLevel);
    setFlag(Qt::WindowStaysOnTopHint, level > kNormalWindowLevel);
}

void NSWindow::orderFront(QObject*) {
    if (isVisible()) raise();
    show();
}
