#pragma once
// A popover: a frameless window of the content size that opens beside an
// anchor (a view's rectangle or a status item's icon) and shows the content
// view controller's view. A transient popover is a popup: it closes when the
// user clicks anywhere outside it; a click on its anchor only closes it.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <memory>

#include "platform/ui/NSGeometry.h"
#include "platform/ui/NSView.h"

class NSStatusBarButton;
class QWidget;

enum NSPopoverBehavior : int {
    NSPopoverBehaviorApplicationDefined = 0,
    NSPopoverBehaviorTransient = 1,
    NSPopoverBehaviorSemitransient = 2,
};

// An anchor's edges, named in bottom-left coordinates: MinY is the bottom
// edge, so a popover on it opens below the anchor.
enum NSRectEdge : int { NSMinXEdge = 0, NSMinYEdge = 1, NSMaxXEdge = 2, NSMaxYEdge = 3 };

class NSPopover {
public:
    NSPopover();
    ~NSPopover();
    NSPopover(const NSPopover&) = delete;
    NSPopover& operator=(const NSPopover&) = delete;

    // Transient closes on an outside click; the other behaviours stay open
    // until closed. Takes effect from the next showing.
    void setBehavior(int behavior) { behavior_ = behavior; }
    int behavior() const { return behavior_; }
    void setContentSize(NSSize size);
    NSSize contentSize() const { return contentSize_; }
    void setContentViewController(std::shared_ptr<NSViewController> controller);
    const std::shared_ptr<NSViewController>& contentViewController() const { return controller_; }

    bool isShown() const;
    // Opens on `preferredEdge` of `rect` (in `view`'s coordinates), or on the
    // opposite edge when the screen has no room there.
    void showRelativeToRect(const NSRect& rect, NSView* view, int preferredEdge);
    // Opens next to the status item's icon (or the point a host activated it
    // at), on the side away from the screen edge nearest to it: below a tray
    // at the top, above one at the bottom, beside one at a side. Where the
    // tray does not tell where the icon is, it opens at the top right of the
    // screen. Where nothing can show the icon, the popover opens instead as
    // an ordinary window titled "kwAmp", and closing that window terminates
    // the application (unless a tray has come up since). `rect` and
    // `preferredEdge` are those of a status bar at the top and are not
    // otherwise read.
    void showRelativeToRect(const NSRect& rect, NSStatusBarButton* button, int preferredEdge);
    void performClose(QObject* sender);

    // The popover's window (for inspection).
    QWidget* window() const;

private:
    class Window;
    void showAt(const QRect& anchor, int edge);
    void showAsWindow(NSStatusBarButton* button);
    void detachContent();

    int behavior_ = NSPopoverBehaviorApplicationDefined;
    NSSize contentSize_;
    std::shared_ptr<NSViewController> controller_;
    std::unique_ptr<Window> window_;
};

// Where the top left of a window of `size` goes to open on `edge` of `anchor`
// (global pixels, top-left origin): centred along that edge, flipped to the
// opposite edge when it would leave `screen` and the other side has more room,
// then kept inside `screen` (the popover keeps inside the screen's available
// area, clear of panels).
QPoint popoverOrigin(const QRect& anchor, const QSize& size, const QRect& screen, int edge);

// The edge of a tray icon at `icon` to open from: the one facing away from the
// edge of `screen` that the icon is nearest to.
int edgeAwayFromTray(const QRect& icon, const QRect& screen);
