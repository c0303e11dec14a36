/*
 * Checks where a popover opens, how it holds its content view and when a transient one closes.
 * Placement is worked out by plain functions over rectangles, so those tests use made-up screens
 * and need no window. The others show a real popover, anchored to a status bar button or to an
 * ordinary view, and look at its Qt window. The content view sits inside that window while in use
 * but belongs to its controller, which the last test checks.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

#include "platform/ui/NSPopover.h"
#include "platform/ui/NSStatusBar.h"

namespace {

// The view has the same size as the content size the tests set, and its one subview lets a test
// see later that the view is still whole.
std::shared_ptr<NSViewController> controllerWithView() {
    auto controller = std::make_shared<NSViewController>();
    controller->setView(std::make_unique<NSView>(NSRect{0, 0, 240, 106}));
    controller->view()->addSubview(std::make_unique<NSView>(NSRect{16, 74, 70, 18}));
    return controller;
}

}  // namespace

TEST(PopoverPlacement, OpensOnTheEdgeAskedUnlessTheScreenHasNoRoom) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(240, 106);
    struct Case {
        const char* what;
        QRect anchor;
        int edge;
        QPoint expected;
    };
    // Centring on the anchor gives x = 900 + 12 - 120 = 792, and beside it y = 500 + 12 - 53 =
    // 459. Near the right border centring would give 1788, but 1788 + 240 passes 1920, so x is
    // pulled back to 1680. An anchor at 1056 ends at 1080 and leaves no room below, so the popover
    // flips to 1056 - 106 = 950.
    const Case cases[] = {
        {"below, centred", QRect(900, 0, 24, 24), NSMinYEdge, QPoint(792, 24)},
        {"above", QRect(900, 1056, 24, 24), NSMaxYEdge, QPoint(792, 950)},
        {"right of it", QRect(0, 500, 24, 24), NSMaxXEdge, QPoint(24, 459)},
        {"left of it", QRect(1896, 500, 24, 24), NSMinXEdge, QPoint(1656, 459)},
        {"below, kept on screen", QRect(1896, 0, 24, 24), NSMinYEdge, QPoint(1680, 24)},
        {"below flips above", QRect(900, 1056, 24, 24), NSMinYEdge, QPoint(792, 950)},
        {"above flips below", QRect(900, 0, 24, 24), NSMaxYEdge, QPoint(792, 24)},
        {"unknown edge is below", QRect(900, 0, 24, 24), 7, QPoint(792, 24)},
    };
    for (const Case& c : cases) EXPECT_EQ(popoverOrigin(c.anchor, size, screen, c.edge), c.expected) << c.what;
}

TEST(PopoverPlacement, OpensAwayFromTheTrayEdge) {
    const QRect screen(0, 0, 1920, 1080);
    // Each icon lies 2 or 3 pixels from one screen edge and much farther from the others; the
    // popover goes to the opposite side. At y = 2 the icon is at the top, so the answer is the
    // edge that opens below.
    EXPECT_EQ(edgeAwayFromTray(QRect(1800, 2, 22, 22), screen), NSMinYEdge);
    EXPECT_EQ(edgeAwayFromTray(QRect(1800, 1055, 22, 22), screen), NSMaxYEdge);
    EXPECT_EQ(edgeAwayFromTray(QRect(3, 900, 22, 22), screen), NSMaxXEdge);
    EXPECT_EQ(edgeAwayFromTray(QRect(1895, 900, 22, 22), screen), NSMinXEdge);
}

TEST(NSPopover, ShowsItsContentAtTheContentSizeAndCloses) {
    NSPopover popover;
    popover.setBehavior(NSPopoverBehaviorTransient);
    popover.setContentSize({240, 106});
    auto controller = controllerWithView();
    popover.setContentViewController(controller);
    // Setting the controller already moves its view into the popover's window, before anything is
    // shown.
    EXPECT_EQ(controller->view()->parentWidget(), popover.window());
    EXPECT_FALSE(popover.isShown());

    auto item = NSStatusBar::systemStatusBar().statusItemWithLength(NSSquareStatusItemLength);
    popover.showRelativeToRect(item->button()->bounds(), item->button(), NSMinYEdge);
    ASSERT_TRUE(popover.isShown());
    QWidget* window = popover.window();
    EXPECT_EQ(window->size(), QSize(240, 106));
    EXPECT_EQ(controller->view()->geometry(), QRect(0, 0, 240, 106));
    // A Qt::Popup window also receives mouse presses made outside it, which is what closing on an
    // outside click depends on.
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::Popup));
    // No tray tells where the icon is: the popover opens at the top right.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(window->geometry().right(), area.right());
    EXPECT_EQ(window->geometry().top(), area.top());

    popover.performClose(nullptr);
    EXPECT_FALSE(popover.isShown());
}

TEST(NSPopover, TransientClosesOnAClickOutside) {
    NSPopover popover;
    popover.setBehavior(NSPopoverBehaviorTransient);
    popover.setContentSize({240, 106});
    NSView anchor({0, 0, 100, 100});
    anchor.move(300, 300);
    anchor.show();
    QWidget* window = popover.window();

    // A click elsewhere is passed on to what lies there; a click on the
    // anchor only closes the popover (else the anchor would reopen it).
    struct Case {
        const char* what;
        QPoint global;
        bool passedOn;
    };
    const Case cases[] = {
        {"elsewhere", QPoint(10, 10), true},
        {"on the anchor", anchor.mapToGlobal(QPoint(50, 50)), false},
    };
    for (const Case& c : cases) {
        popover.showRelativeToRect({0, 0, 100, 100}, &anchor, NSMinYEdge);
        ASSERT_TRUE(popover.isShown()) << c.what;
        // The popover is 240 wide and the anchor 100, so centring shifts it by (100 - 240) / 2 =
        // -70; 100 down is the anchor's lower edge.
        EXPECT_EQ(window->geometry().topLeft(), anchor.mapToGlobal(QPoint(-70, 100)));
        // The press is sent to the popover's window in that window's own coordinates, as Qt does
        // for a popup, so both points fall outside its rectangle.
        const QPointF local = window->mapFromGlobal(QPointF(c.global));
        QMouseEvent press(QEvent::MouseButtonPress, local, QPointF(c.global), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(window, &press);
        EXPECT_FALSE(popover.isShown()) << c.what;
        // WA_NoMouseReplay tells Qt not to deliver the press that closed a popup again to the
        // widget beneath. The same window serves both rows, so the attribute has to suit the
        // latest click.
        EXPECT_EQ(!window->testAttribute(Qt::WA_NoMouseReplay), c.passedOn) << c.what;
    }
}

TEST(NSPopover, TheControllerKeepsItsViewWhenThePopoverGoes) {
    auto controller = controllerWithView();
    {
        // A QWidget deletes its children when it is destroyed, so the popover must release the
        // view before its window goes. Otherwise the controller would be left with a view that no
        // longer exists.
        NSPopover popover;
        popover.setContentSize({240, 106});
        popover.setContentViewController(controller);
    }
    ASSERT_NE(controller->view(), nullptr);
    EXPECT_EQ(controller->view()->parentWidget(), nullptr);
    EXPECT_EQ(controller->view()->subviews().size(), 1u);
}
