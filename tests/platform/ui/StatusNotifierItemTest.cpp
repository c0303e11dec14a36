// The status item as a StatusNotifierItem: what a host on the test's private
// session bus sees of it and what its calls do, and the item where nothing
// shows tray icons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMenu>
#include <QMouseEvent>

#include "ActionRecorder.h"
#include "platform/foundation/SystemLog.h"
#include "platform/ui/NSPopover.h"
#include "platform/ui/NSStatusBar.h"
#include "platform/ui/StatusNotifierItem.h"
#include "tray/TrayDesktop.h"

using traytest::TrayDesktop;

namespace {

// One colour in each pixel keeps the middle of a scaled copy the same colour, which the pixmap
// test reads back. The last argument is the description that the tooltip falls back to.
std::shared_ptr<NSImage> solidImage(QRgb colour) {
    QImage square(22, 22, QImage::Format_ARGB32);
    square.fill(QColor::fromRgba(colour));
    return std::make_shared<NSImage>(QIcon(QPixmap::fromImage(square)), "test", "kwAmp volume");
}

// A target for the button's three actions.
class ButtonActions : public QObject {
    Q_OBJECT
public:
    // record() appends to both vectors, so entry n of senders belongs to entry n of log.
    std::vector<std::string> log;
    std::vector<QObject*> senders;

public slots:
    // The action strings "click:", "middle:" and "wheel:" reach these slots by name, so a renamed
    // slot needs its string changed too.
    void click(QObject* sender) { record("click", sender); }
    void middle(QObject* sender) { record("middle", sender); }
    void wheel(QObject* sender) {
        // The cast holds because the button passes itself as the sender. The delta has to be an
        // integer: std::to_string turns 240 into "240", but 240.0 into "240.000000", which the
        // expected logs would not match.
        record("wheel " + std::to_string(static_cast<NSStatusBarButton*>(sender)->scrollingDeltaY()), sender);
    }

private:
    void record(std::string what, QObject* sender) {
        log.push_back(std::move(what));
        senders.push_back(sender);
    }
};

// Looks at the watcher's list as it is now. A registration or its end crosses the bus first, so
// callers that expect a change poll this through processEventsUntil.
bool registered(const QString& service) {
    return TrayDesktop::watcher().registeredItems().contains(service);
}

// An item with an image, registered with the test's watcher, its three
// actions recorded.
class StatusNotifierItemTest : public ::testing::Test {
protected:
    // The button has no service name until it has an image, so the name can only be read after
    // setImage. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        item = NSStatusBar::systemStatusBar().statusItemWithLength(NSSquareStatusItemLength);
        button = item->button();
        ASSERT_EQ(button->host(), NSStatusBarHost::statusNotifierHost);
        EXPECT_TRUE(button->statusNotifierService().isEmpty());  // nothing to show yet
        button->setTarget(&clicks);
        button->setAction("act:");
        button->setImage(solidImage(qRgba(0x22, 0x33, 0x44, 0xff)));
        service = button->statusNotifierService();
        ASSERT_FALSE(service.isEmpty());
        // The name exists as soon as the image is set, but the watcher hears of it over the bus.
        ASSERT_TRUE(traytest::processEventsUntil([this] { return registered(service); }));
    }

    // Reads over D-Bus as a host would, not from the button. Structured values such as ToolTip and
    // IconPixmap arrive as a QDBusArgument that the caller has to unpack with >>.
    QVariant property(const char* name) { return TrayDesktop::host().property(service, name); }

    std::shared_ptr<NSStatusItem> item;
    // A plain pointer obtained from item, not to be used once item has been reset.
    NSStatusBarButton* button = nullptr;
    QString service;
    ActionRecorder clicks;
};

}  // namespace

TEST_F(StatusNotifierItemTest, HostsReadWhatTheItemIs) {
    // With process id 4711 the name has to start with "org.kde.StatusNotifierItem-4711-"; what
    // follows the last dash is left open.
    EXPECT_TRUE(service.startsWith(QStringLiteral("org.kde.StatusNotifierItem-%1-").arg(QCoreApplication::applicationPid())))
        << service.toStdString();
    struct Row {
        const char* name;
        QVariant value;
    };
    const Row rows[] = {
        {"Category", QStringLiteral("Hardware")}, {"Status", QStringLiteral("Active")},
        {"Title", QStringLiteral("kwAmp")},       {"Id", QStringLiteral("kwamp")},
        {"ItemIsMenu", false},                    {"IconName", QString()},  // a drawing, not a themed icon
    };
    for (const Row& row : rows) EXPECT_EQ(property(row.name), row.value) << row.name;

    SniToolTip toolTip;
    property("ToolTip").value<QDBusArgument>() >> toolTip;
    EXPECT_EQ(toolTip.title, "kwAmp");
    EXPECT_EQ(toolTip.text, "kwAmp volume");  // no tooltip set: the image's description
}

TEST_F(StatusNotifierItemTest, ThePixmapsAreARGBInNetworkByteOrderAndDimmed) {
    // The second pass shows that dimming changes only the alpha byte.
    for (const double alpha : {1.0, 0.45}) {
        SCOPED_TRACE(alpha);
        button->setAlphaValue(alpha);
        SniPixmaps pixmaps;
        property("IconPixmap").value<QDBusArgument>() >> pixmaps;
        // Fatal, because pixmaps[1] is indexed below.
        ASSERT_EQ(pixmaps.size(), 6);
        QList<int> sides;
        for (const SniPixmap& pixmap : pixmaps) {
            sides.append(pixmap.width);
            EXPECT_EQ(pixmap.height, pixmap.width);
            EXPECT_EQ(pixmap.argb.size(), pixmap.width * pixmap.height * 4);
        }
        // The order counts as well as the sizes: index 1 has to be the 22-pixel square for the
        // offset below to hit its middle. Row 11, column 11 is pixel 11 * 22 + 11 = 253, which
        // starts at byte 1012.
        EXPECT_EQ(sides, (QList<int>{16, 22, 24, 32, 48, 64}));
        // The middle pixel of the 22 by 22 size: A, R, G, B, one byte each.
        const auto* pixel = reinterpret_cast<const uchar*>(pixmaps[1].argb.constData()) + (11 * 22 + 11) * 4;
        // At 0.45 the alpha is 255 * 0.45 = 114.75, so 114, 115 and 116 pass. The colours stay as
        // drawn: premultiplied, the red 0x22 (34) would drop to about 15 and fail.
        EXPECT_NEAR(pixel[0], 255 * alpha, 1.5);
        EXPECT_NEAR(pixel[1], 0x22, 2);
        EXPECT_NEAR(pixel[2], 0x33, 2);
        EXPECT_NEAR(pixel[3], 0x44, 2);
    }
}

TEST_F(StatusNotifierItemTest, TheHostsCallsBecomeTheButtonsActions) {
    ButtonActions target;
    button->setTarget(&target);
    button->setAction("click:");
    button->setSecondaryAction("middle:");
    button->setScrollAction("wheel:");
    struct Call {
        const char* method;
        QVariantList arguments;
        std::vector<std::string> log;  // what the target has seen after the call
    };
    // The target's log is not cleared between calls, so each row lists all that came before it.
    // The last three rows show that the orientation is matched without regard to case and that a
    // horizontal scroll is answered but causes no action, leaving the log as it was.
    const Call calls[] = {
        {"Activate", {700, 12}, {"click"}},
        {"SecondaryActivate", {700, 12}, {"click", "middle"}},
        {"Scroll", {240, QStringLiteral("vertical")}, {"click", "middle", "wheel 240"}},
        {"Scroll", {-120, QStringLiteral("Vertical")}, {"click", "middle", "wheel 240", "wheel -120"}},
        {"Scroll", {120, QStringLiteral("horizontal")}, {"click", "middle", "wheel 240", "wheel -120"}},
    };
    for (const Call& call : calls) {
        const QDBusMessage reply = TrayDesktop::host().call(service, call.method, call.arguments);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // Compared as soon as the reply is back, without running further events, so the action has
        // to have run by then.
        EXPECT_EQ(target.log, call.log) << call.method;
    }
    for (QObject* sender : target.senders) EXPECT_EQ(sender, button);
    // Activated at a point: that is where the icon is, as far as anyone knows.
    EXPECT_EQ(button->screenGeometry(), QRect(700, 12, 1, 1));
    // The bounds keep the size of the icon; the one-pixel rectangle at the activation point
    // affects only the screen geometry.
    EXPECT_EQ(button->bounds(), (NSRect{0, 0, 22, 22}));
}

// The popover opened at the point a host activated the item at closes on a
// press outside; a press on the icon, near that point, is not passed on, or
// the host would see a click and open the popover again.
TEST_F(StatusNotifierItemTest, APressOnTheIconOnlyClosesThePopoverOpenedThere) {
    // Gives the button its position. Without it there would be no point for the first press to be
    // near.
    TrayDesktop::host().call(service, "Activate", {700, 12});
    NSPopover popover;
    popover.setBehavior(NSPopoverBehaviorTransient);
    popover.setContentSize({240, 106});
    QWidget* window = popover.window();
    struct Case {
        const char* what;
        QPoint global;
        bool passedOn;
    };
    // The first press is 10 pixels right of the activation point and 8 above it; the second is 400
    // to the left and 288 below. The order matters: the first case leaves WA_NoMouseReplay set on
    // the window, and the second checks that it does not stay set.
    const Case cases[] = {
        {"on the icon", {710, 4}, false},
        {"elsewhere", {300, 300}, true},
    };
    for (const Case& c : cases) {
        // Shown anew for each case, since the press of the case before closed it.
        popover.showRelativeToRect(button->bounds(), button, NSMinYEdge);
        ASSERT_TRUE(popover.isShown()) << c.what;
        // Qt hands an open popup the presses that fall outside it, with local coordinates beyond
        // its edges. The event built here has that form.
        const QPointF local = window->mapFromGlobal(QPointF(c.global));
        QMouseEvent press(QEvent::MouseButtonPress, local, QPointF(c.global), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(window, &press);
        EXPECT_FALSE(popover.isShown()) << c.what;
        // With WA_NoMouseReplay set, Qt does not repeat the press that closed a popup to the
        // widget beneath it. The attribute being clear therefore means that the press is passed
        // on.
        EXPECT_EQ(!window->testAttribute(Qt::WA_NoMouseReplay), c.passedOn) << c.what;
    }
}

TEST_F(StatusNotifierItemTest, ContextMenuOpensTheItemsMenuAtThePoint) {
    // No items, no menu.
    TrayDesktop::host().call(service, "ContextMenu", {300, 200});
    EXPECT_FALSE(item->menu()->qMenu()->isVisible());

    ActionRecorder chosen;
    NSMenuItem* quit = item->menu()->addItemWithTitle("Quit", &chosen, "act:");
    TrayDesktop::host().call(service, "ContextMenu", {300, 200});
    QMenu* menu = item->menu()->qMenu();
    // The menu has to be open after the call has returned, so ContextMenu cannot wait for a choice
    // before it answers.
    ASSERT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->geometry().topLeft(), QPoint(300, 200));
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), "Quit");
    menu->actions()[0]->trigger();
    ASSERT_EQ(chosen.senders.size(), 1u);
    EXPECT_EQ(chosen.senders[0], quit);
    // Triggering an action from code does not close its menu, so the popup is taken down by hand.
    menu->hide();
}

TEST_F(StatusNotifierItemTest, TheToolTipIsSentToHostsWhenItChanges) {
    // Counting starts before the first change, or its signal could be missed.
    TrayDesktop::host().countSignal(service, "NewToolTip");
    button->setToolTip(QStringLiteral("60% \u00b7 boost 300%"));
    button->setToolTip(QStringLiteral("60% \u00b7 boost 300%"));  // unchanged: no news
    SniToolTip toolTip;
    property("ToolTip").value<QDBusArgument>() >> toolTip;
    EXPECT_EQ(toolTip.text, QStringLiteral("60% \u00b7 boost 300%"));
    // The signal crosses the bus after the property read was answered.
    ASSERT_TRUE(traytest::processEventsUntil([] { return TrayDesktop::host().signalCount("NewToolTip") >= 1; }));
    // Messages from one sender keep their order on the bus, so a second NewToolTip sent earlier
    // would arrive ahead of this reply and be counted.
    TrayDesktop::host().call(service, "Activate", {0, 0});  // one more round trip for a stray signal
    EXPECT_EQ(TrayDesktop::host().signalCount("NewToolTip"), 1);
}

TEST_F(StatusNotifierItemTest, HostsHearOfTheIconOnlyWhenItChanges) {
    TrayDesktop::host().countSignal(service, "NewIcon");
    // solidImage makes a new NSImage, so the button has to compare what is drawn and not the
    // pointer. This call and the alpha of 1.0 count as no change; only 0.45 does, hence exactly
    // one signal.
    button->setImage(solidImage(qRgba(0x22, 0x33, 0x44, 0xff)));  // the same drawing again
    button->setAlphaValue(1.0);
    button->setAlphaValue(0.45);
    ASSERT_TRUE(traytest::processEventsUntil([] { return TrayDesktop::host().signalCount("NewIcon") >= 1; }));
    TrayDesktop::host().call(service, "Activate", {0, 0});  // one more round trip for a stray signal
    EXPECT_EQ(TrayDesktop::host().signalCount("NewIcon"), 1);
}

TEST_F(StatusNotifierItemTest, TheItemRegistersAgainWithAWatcherThatRestarts) {
    // Read after the fixture's own registration. The count has to outlast stop() and start() for
    // before + 1 to mean one new registration.
    const int before = TrayDesktop::watcher().registrations();
    TrayDesktop::watcher().stop();
    // The watcher's list has to be empty as soon as it stops, with no events run in between.
    EXPECT_FALSE(registered(service));
    ASSERT_TRUE(TrayDesktop::watcher().start());
    ASSERT_TRUE(traytest::processEventsUntil([this] { return registered(service); }));
    EXPECT_EQ(TrayDesktop::watcher().registrations(), before + 1);
    EXPECT_EQ(button->host(), NSStatusBarHost::statusNotifierHost);
}

TEST_F(StatusNotifierItemTest, ReleasingTheItemOrItsImageTakesItOffTheBus) {
    // The button gives up its name at once, while the watcher learns of it only when events run.
    button->setImage(nullptr);
    EXPECT_TRUE(button->statusNotifierService().isEmpty());
    ASSERT_TRUE(traytest::processEventsUntil([this] { return !registered(service); }));
    button->setImage(solidImage(qRgb(0, 0, 255)));
    // Read again because the item goes on the bus anew; the fixture's service still holds the
    // earlier name.
    const QString again = button->statusNotifierService();
    ASSERT_TRUE(traytest::processEventsUntil([&] { return registered(again); }));
    // Drops the fixture's hold on the item, so button must not be touched from here on.
    item.reset();
    ASSERT_TRUE(traytest::processEventsUntil([&] { return !registered(again); }));
}

TEST(StatusNotifierPixmaps, EachSizeIsFourBytesAPixelAlphaFirst) {
    QImage image(2, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgba(0x11, 0x22, 0x33, 0xff));
    image.setPixel(1, 0, qRgba(0xaa, 0xbb, 0xcc, 0xff));
    const SniPixmaps pixmaps = sniPixmaps(QIcon(QPixmap::fromImage(image)), {2});
    ASSERT_EQ(pixmaps.size(), 1);
    // The 2 by 1 image keeps its shape at size 2, giving 2 * 1 * 4 = 8 bytes and not a padded
    // square. A little-endian machine holds the first pixel in memory as 33 22 11 ff, so a plain
    // copy of the image's bytes would fail here.
    EXPECT_EQ(pixmaps[0].argb, QByteArray::fromHex("ff112233ffaabbcc"));
}

// Where nothing shows tray icons: no watcher on the bus and, offscreen, no
// XEmbed tray.
class NoTrayTest : public ::testing::Test {
protected:
    // The watcher has to be gone before a test makes its item, since the item looks for a host
    // from then on. Clearing the log leaves only the lines that the test itself causes.
    void SetUp() override {
        TrayDesktop::watcher().stop();
        SystemLog::clearCaptured();
    }
    // The other tests share this watcher and need it running. One test here has already started it
    // by the time this runs, so start() also has to succeed on a running watcher.
    void TearDown() override { ASSERT_TRUE(TrayDesktop::watcher().start()); }
};

TEST_F(NoTrayTest, TheItemSaysWhatATrayNeedsAndClicksItselfOnce) {
    ActionRecorder clicks;
    auto item = NSStatusBar::systemStatusBar().statusItemWithLength(NSSquareStatusItemLength);
    item->button()->setTarget(&clicks);
    item->button()->setAction("act:");
    EXPECT_EQ(item->button()->host(), NSStatusBarHost::none);
    const auto lines = SystemLog::captured();
    // Fatal, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("a tray needs a StatusNotifierItem host (on GNOME, the AppIndicator extension)"),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(clicks.senders.empty());  // not before the event loop runs
    ASSERT_TRUE(traytest::processEventsUntil([&] { return !clicks.senders.empty(); }));
    // Gives a second click the chance to arrive before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(clicks.senders.size(), 1u);
    EXPECT_FALSE(item->button()->screenGeometry().isValid());
}

TEST_F(NoTrayTest, APopoverAtTheItemOpensAsAnOrdinaryWindow) {
    auto item = NSStatusBar::systemStatusBar().statusItemWithLength(NSSquareStatusItemLength);
    NSPopover popover;
    popover.setBehavior(NSPopoverBehaviorTransient);
    popover.setContentSize({240, 106});
    // The button has no valid screen geometry here, so the popover has no icon to attach to and
    // has to open by itself.
    popover.showRelativeToRect(item->button()->bounds(), item->button(), NSMinYEdge);
    QWidget* window = popover.window();
    ASSERT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "kwAmp");
    EXPECT_EQ(window->size(), QSize(240, 106));
    // These flags tell an ordinary window from a popup: it has a frame and a close button, and a
    // press elsewhere does not dismiss it as Qt would a popup.
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::Popup));
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    // The window goes with the popover, without a close that would end the program.
}

TEST_F(NoTrayTest, AWatcherThatStartsLaterGetsTheItem) {
    auto item = NSStatusBar::systemStatusBar().statusItemWithLength(NSSquareStatusItemLength);
    // The image is set while there is no host, so the item has to keep it and publish it once a
    // watcher appears.
    item->button()->setImage(solidImage(qRgb(0, 128, 0)));
    ASSERT_EQ(item->button()->host(), NSStatusBarHost::none);
    ASSERT_TRUE(TrayDesktop::watcher().start());
    ASSERT_TRUE(traytest::processEventsUntil(
        [&] { return item->button()->host() == NSStatusBarHost::statusNotifierHost; }));
    // Read only after the host has changed; the registration with the watcher may come later
    // still, hence the second wait.
    const QString service = item->button()->statusNotifierService();
    ASSERT_FALSE(service.isEmpty());
    ASSERT_TRUE(traytest::processEventsUntil([&] { return registered(service); }));
}

#include "StatusNotifierItemTest.moc"
