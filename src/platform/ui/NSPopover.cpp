#include "platform/ui/NSPopover.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "platform/ui/NSApplication.h"
#include "platform/ui/NSStatusBar.h"

namespace {

bool horizontal(int edge) { return edge == NSMinXEdge || edge == NSMaxXEdge; }

// NSMaxYEdge means the upper edge on the screen throughout, although Qt's y grows downwards.
int opposite(int edge) {
    switch (edge) {
        case NSMinXEdge: return NSMaxXEdge;
        case NSMaxXEdge: return NSMinXEdge;
        case NSMaxYEdge: return NSMinYEdge;
        default: return NSMaxYEdge;
    }
}

// The room between the anchor's `edge` and the screen's edge on that side.
int room(const QRect& anchor, const QRect& screen, int edge) {
    switch (edge) {
        case NSMinXEdge: return anchor.left() - screen.left();
        case NSMaxXEdge: return screen.right() - anchor.right();
        case NSMaxYEdge: return anchor.top() - screen.top();
        default: return screen.bottom() - anchor.bottom();
    }
}

// QRect's right() and bottom() are the last pixels inside, hence the + 1: an anchor at left 100,
// 24 wide, has right() 123, and the popover starts at 124.
QPoint placed(const QRect& anchor, const QSize& size, int edge) {
    const QPoint centre(anchor.left() + anchor.width() / 2, anchor.top() + anchor.height() / 2);
    switch (edge) {
        case NSMinXEdge: return {anchor.left() - size.width(), centre.y() - size.height() / 2};
        case NSMaxXEdge: return {anchor.right() + 1, centre.y() - size.height() / 2};
        case NSMaxYEdge: return {centre.x() - size.width() / 2, anchor.top() - size.height()};
        default: return {centre.x() - size.width() / 2, anchor.bottom() + 1};
    }
}

// The part of the anchor's screen that panels leave free.
QRect screenAround(const QRect& anchor) {
    // An anchor centre on no screen falls back to the primary one. With no screen at all the
    // result is an invalid rectangle, for which popoverOrigin skips its clamping.
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

}  // namespace

// The popover's window. A press outside closes it; a press on the anchor
// (the status icon) is then not passed on, or the icon would see a click and
// open the popover again at once.
// Shown in place of a tray, it is the application's only way in: closing it
// ends the application, unless a tray has come up since to reopen it from.
class NSPopover::Window : public QWidget {
public:
    QRect anchor;
    // Becomes null by itself if the button is destroyed first, so closeEvent never follows a dead
    // pointer.
    QPointer<NSStatusBarButton> standsInForTray;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // Set anew at each press, so that a press on the icon does not affect a later one
        // elsewhere.
        setAttribute(Qt::WA_NoMouseReplay, anchor.contains(event->globalPosition().toPoint()));
        QWidget::mousePressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (standsInForTray && standsInForTray->host() == NSStatusBarHost::none) {
            NSApplication::sharedApplication().terminate(nullptr);
        }
    }
};

QPoint popoverOrigin(const QRect& anchor, const QSize& size, const QRect& screen, int edge) {
    if (edge < NSMinXEdge || edge > NSMaxYEdge) edge = NSMinYEdge;
    const int needed = horizontal(edge) ? size.width() : size.height();
    // Flips only when the wanted side is too small and the other has more room. With 29 pixels
    // below and 1027 above, a popover 200 high moves above; on a tie it stays.
    if (room(anchor, screen, edge) < needed &&
        room(anchor, screen, opposite(edge)) > room(anchor, screen, edge)) {
        edge = opposite(edge);
    }
    QPoint at = placed(anchor, size, edge);
    if (screen.isValid()) {
        // On a screen spanning 0..1919, a popover 300 wide can start at 1620 at most. The inner
        // max keeps the upper bound from falling below the lower when the popover is larger than
        // the screen; it then starts at the left or top edge.
        at.setX(std::clamp(at.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - size.width())));
        at.setY(std::clamp(at.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height())));
    }
    return at;
}

int edgeAwayFromTray(const QRect& icon, const QRect& screen) {
    const int toTop = icon.top() - screen.top();
    const int toBottom = screen.bottom() - icon.bottom();
    const int toLeft = icon.left() - screen.left();
    const int toRight = screen.right() - icon.right();
    // A distance can be negative, since an icon in a panel lies outside the free area: with the
    // free area starting at 30 and the icon at 3, toTop is -27, the smallest, and the popover
    // opens downwards. Ties are settled in the order of the tests below.
    const int nearest = std::min({toTop, toBottom, toLeft, toRight});
    if (nearest == toTop) return NSMinYEdge;
    if (nearest == toBottom) return NSMaxYEdge;
    if (nearest == toLeft) return NSMaxXEdge;
    return NSMinXEdge;
}

NSPopover::NSPopover() : window_(std::make_unique<Window>()) {}

NSPopover::~NSPopover() { detachContent(); }

// A view that has since been given another parent is left alone.
void NSPopover::detachContent() {
    // The controller owns its view; the window must not delete it with itself.
    if (controller_ && controller_->view() && controller_->view()->parentWidget() == window_.get()) {
        controller_->view()->hide();
        controller_->view()->setParent(nullptr);
    }
}

void NSPopover::setContentSize(NSSize size) {
    contentSize_ = size;
    const QSize pixels(static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
    // Negative sizes become 0. The fixed size also keeps the user from resizing the titled window.
    window_->setFixedSize(pixels.expandedTo(QSize(0, 0)));
    if (controller_ && controller_->view()) controller_->view()->setFrame({0, 0, size.width, size.height});
}

void NSPopover::setContentViewController(std::shared_ptr<NSViewController> controller) {
    // Must precede the assignment: afterwards controller_ no longer leads to the old view.
    detachContent();
    controller_ = std::move(controller);
    if (!controller_ || !controller_->view()) return;
    NSView* view = controller_->view();
    view->setParent(window_.get());
    view->setFrame({0, 0, contentSize_.width, contentSize_.height});
    // setParent hides a widget, so it has to be shown again; it appears once the window does.
    view->show();
}

QWidget* NSPopover::window() const { return window_.get(); }

bool NSPopover::isShown() const { return window_->isVisible(); }

void NSPopover::showRelativeToRect(const NSRect& rect, NSView* view, int preferredEdge) {
    if (!view) return;
    const QRect local = toTopLeft(rect, view->height());
    const QRect anchor(view->mapToGlobal(local.topLeft()), local.size());
    showAt(anchor, preferredEdge);
}

// The rectangle and the edge passed in are ignored: the icon's place on the screen decides both.
void NSPopover::showRelativeToRect(const NSRect&, NSStatusBarButton* button, int) {
    if (!button) return;
    if (button->host() == NSStatusBarHost::none) {
        showAsWindow(button);
        return;
    }
    const QRect icon = button->screenGeometry();
    if (icon.isValid()) {
        showAt(icon, edgeAwayFromTray(icon, screenAround(icon)));
        // A StatusNotifierItem host tells only the point it was clicked at:
        // a press within an icon's size of it is taken as on the icon.
        constexpr int kIconSide = 24;
        if (button->host() == NSStatusBarHost::statusNotifierHost) {
            // Widened only after showAt has placed the popover, so it affects which presses count
            // as on the icon, not the position.
            window_->anchor = icon.adjusted(-kIconSide, -kIconSide, kIconSide, kIconSide);
        }
        return;
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    // With the icon's place unknown, a 24-pixel-wide anchor of no height in the top right corner
    // stands in. Its bottom() + 1 equals its top, so the popover starts at the top of the free
    // area, and clamping keeps it inside the right edge.
    showAt(QRect(area.right() + 1 - 24, area.top(), 24, 0), NSMinYEdge);
}

void NSPopover::showAsWindow(NSStatusBarButton* button) {
    // A window already open keeps the place the user gave it.
    if (!window_->isVisible()) {
        const Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                      Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
        // setWindowFlags hides the window, so it is called only when the flags differ.
        if (window_->windowFlags() != flags) window_->setWindowFlags(flags);
        window_->setWindowTitle(QStringLiteral("kwAmp"));
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (screen) window_->move(screen->availableGeometry().center() - window_->rect().center());
    }
    // An empty rectangle contains no point, so no press is held back.
    window_->anchor = QRect();
    window_->standsInForTray = button;
    window_->show();
    window_->raise();
}

void NSPopover::showAt(const QRect& anchor, int edge) {
    // Without this, closing an anchored popover could end the application.
    window_->standsInForTray = nullptr;
    if (!window_->isVisible()) {
        const Qt::WindowFlags flags = behavior_ == NSPopoverBehaviorTransient
                                          ? Qt::Popup | Qt::FramelessWindowHint
                                          : Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
        if (window_->windowFlags() != flags) window_->setWindowFlags(flags);
    }
    window_->anchor = anchor;
    // Uses the window's current size, so setContentSize should come first.
    window_->move(popoverOrigin(anchor, window_->size(), screenAround(anchor), edge));
    if (window_->isVisible()) window_->raise();
    window_->show();
}

void NSPopover::performClose(QObject*) { window_->close(); }
