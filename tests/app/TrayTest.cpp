// The tray icon as a StatusNotifierItem host works it: the panel opened at
// the point clicked, the wheel and the middle click on the virtual device,
// the menu's Quit, the tooltip; and the panel as a window where nothing shows
// tray icons.
#include <QDBusArgument>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>

#include "AppFixture.h"
#include "device/CA.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/StatusNotifierItem.h"
#include "tray/TrayDesktop.h"

using traytest::TrayDesktop;

namespace {

// Plays the host against a launched program: calls and property reads go over D-Bus to the name in
// `service`, and the effects are read from the simulated server, the controller and the panel's
// widgets. launchInTray fills in `service`, so it has to come before hostCalls and toolTipText.
class TrayTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        addDriver();
    }

    // Launches with the virtual device at `volume`, and waits until the
    // watcher has the item.
    void launchInTray(float volume) {
        // Set before the launch, so the program starts on this volume: 0.6 gives a gain of 0.6 at
        // boost 1 without any callback having to arrive first.
        server->setVolume(driver, 0, volume);
        launch();
        NSStatusBarButton* button = access().statusItem()->button();
        ASSERT_EQ(button->host(), NSStatusBarHost::statusNotifierHost);
        service = button->statusNotifierService();
        ASSERT_FALSE(service.isEmpty());
        // Registration travels over the bus, so the wait keeps the event loop running until the
        // watcher lists the name; a host call made earlier could find no item.
        ASSERT_TRUE(traytest::processEventsUntil(
            [this] { return TrayDesktop::watcher().registeredItems().contains(service); }));
    }

    // The error text goes into the failure message because a refused call, such as one with wrong
    // argument types, otherwise shows only as a wrong message type. ASSERT returns from the
    // function it stands in, hence the void result.
    void hostCalls(const char* method, const QVariantList& arguments) {
        const QDBusMessage reply = TrayDesktop::host().call(service, method, arguments);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << method << reply.errorMessage().toStdString();
        settle();  // the watcher's callbacks: gain and panel
    }

    QString toolTipText() {
        SniToolTip toolTip;
        // The property is a D-Bus structure, so the variant carries it still packed as a
        // QDBusArgument, and >> takes it apart into the fields of SniToolTip.
        TrayDesktop::host().property(service, "ToolTip").value<QDBusArgument>() >> toolTip;
        return toolTip.text;
    }

    // -1 lies outside the volume's range of 0 to 1, so a device without a volume fails the
    // comparison instead of passing for silence.
    double volume() const { return CA::getVolume(driver).value_or(-1); }
    float gain() const { return AudioControllerTestAccess::gain(*controller()); }

    QString service;
};

}  // namespace

TEST_F(TrayTest, ActivateTogglesThePanelNextToThePointInsideTheScreen) {
    launchInTray(0.6f);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_GE(area.width(), 480);
    ASSERT_GE(area.height(), 320);
    const int middle = area.top() + area.height() / 2;
    struct Case {
        const char* where;
        QPoint point;
        QPoint panel;  // top left
    };
    // QRect's right() and bottom() are the last pixels inside. On an area of 800 by 600 at 0,0 the
    // first point is (779, 10) and the panel's corner (560, 11), its last column 799. The second
    // point is (15, 589), the corner (0, 483) and the last row 588, just above the point. The
    // third point is (3, 300) and the corner (4, 247), half the height of 106 above it.
    const Case cases[] = {
        {"top right: below, kept on screen", {area.right() - 20, area.top() + 10},
         {area.right() + 1 - 240, area.top() + 11}},
        {"bottom left: above, kept on screen", {area.left() + 15, area.bottom() - 10},
         {area.left(), area.bottom() - 10 - 106}},
        {"left side: to the right", {area.left() + 3, middle}, {area.left() + 4, middle - 53}},
    };
    QWidget* panel = access().popover().window();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        hostCalls("Activate", {c.point.x(), c.point.y()});
        ASSERT_TRUE(access().popover().isShown());
        EXPECT_EQ(panel->geometry(), QRect(c.panel, QSize(240, 106)));
        EXPECT_EQ(access().percentLabel()->stringValue(), "60%");  // refreshed on opening
        // The second call at the same point hides the panel, which also leaves it closed for the
        // next case.
        hostCalls("Activate", {c.point.x(), c.point.y()});
        EXPECT_FALSE(access().popover().isShown());
    }
}

TEST_F(TrayTest, TheWheelMovesTheVolumeFivePointsANotchAndTheGainFollows) {
    launchInTray(0.6f);
    ASSERT_FLOAT_EQ(gain(), 0.6f);
    struct Turn {
        int delta;
        const char* orientation;
        double volume;
    };
    // The turns add up, so their order matters. A notch is 120 units and moves 0.05: 240 takes
    // 0.60 to 0.70, and 24, a fifth of a notch, adds 0.01. The horizontal turn changes nothing.
    // 1200 would reach 1.16 and stops at 1.0; -4800 would fall by 2 and stops at 0.
    const Turn turns[] = {
        {240, "vertical", 0.70}, {-120, "vertical", 0.65}, {120, "horizontal", 0.65},
        {24, "vertical", 0.66},  // a touchpad's small turn
        {1200, "vertical", 1.0}, {-4800, "vertical", 0.0},
    };
    for (const Turn& turn : turns) {
        SCOPED_TRACE(std::to_string(turn.delta) + " " + turn.orientation);
        hostCalls("Scroll", {turn.delta, QString::fromLatin1(turn.orientation)});
        EXPECT_NEAR(volume(), turn.volume, 1e-6);
        EXPECT_NEAR(gain(), turn.volume, 1e-6);  // boost 1
        // The slider holds whole percents, so the expected value is rounded and can be compared
        // exactly, unlike the volume and the gain.
        EXPECT_EQ(access().slider()->doubleValue(), std::round(turn.volume * 100));
    }
}

TEST_F(TrayTest, TheMiddleClickMutesAndUnmutes) {
    launchInTray(0.6f);
    NSStatusBarButton* icon = access().statusItem()->button();
    hostCalls("SecondaryActivate", {100, 5});
    // Compared as an optional, so a device that reports no mute state fails here and also in the
    // unmuted check below.
    EXPECT_EQ(CA::getMute(driver), std::optional<bool>(true));
    EXPECT_EQ(gain(), 0.0f);
    EXPECT_EQ(access().muteButton()->title(), "Unmute");
    EXPECT_DOUBLE_EQ(icon->alphaValue(), 0.45);
    EXPECT_FALSE(access().popover().isShown());

    hostCalls("SecondaryActivate", {100, 5});
    EXPECT_EQ(CA::getMute(driver), std::optional<bool>(false));
    EXPECT_FLOAT_EQ(gain(), 0.6f);
    EXPECT_EQ(access().muteButton()->title(), "Mute");
    EXPECT_EQ(icon->alphaValue(), 1.0);
}

TEST_F(TrayTest, TheToolTipSaysTheVolumeAndTheBoost) {
    // Stored before the launch, so the 300% in the first tooltip comes from the saved setting and
    // not from the selector.
    UserDefaults::standardUserDefaults().setFloat(3.0f, "kwamp_boost");
    launchInTray(0.5f);
    EXPECT_EQ(toolTipText(), QStringLiteral("50% \u00b7 boost 300%"));
    server->setVolume(driver, 0, 0.6f);
    settle();
    EXPECT_EQ(toolTipText(), QStringLiteral("60% \u00b7 boost 300%"));
    server->setMuted(driver, 0, true);
    settle();
    EXPECT_EQ(toolTipText(), QStringLiteral("muted \u00b7 boost 300%"));
    // Selecting only changes the choice; sendAction then runs the handler as a user's pick would.
    // The tooltip is already new when it returns, so no settle is needed.
    access().boostSelector()->selectItemAtIndex(1);
    access().boostSelector()->sendAction();
    EXPECT_EQ(toolTipText(), QStringLiteral("muted \u00b7 boost 150%"));
}

TEST_F(TrayTest, TheMenusQuitTakesTheQuitPath) {
    launchInTray(0.6f);
    hostCalls("ContextMenu", {700, 20});
    QMenu* menu = access().statusItem()->menu()->qMenu();
    ASSERT_TRUE(menu->isVisible());
    ASSERT_EQ(access().statusItem()->menu()->numberOfItems(), 2);
    NSMenuItem* quit = access().statusItem()->menu()->itemAtIndex(1);
    EXPECT_EQ(quit->title(), "Quit");
    quit->performAction();
    // Quitting is finished by the event loop, so the checks on the controller, the default output
    // and the hidden driver have to wait for this call.
    finishTermination();
    EXPECT_EQ(controller(), nullptr);
    EXPECT_EQ(CA::defaultOutputDevice(), speakers);
    EXPECT_FALSE(server->driverShown());
    EXPECT_EQ(access().statusItem(), nullptr);
    ASSERT_TRUE(traytest::processEventsUntil(
        [this] { return !TrayDesktop::watcher().registeredItems().contains(service); }));
}

TEST_F(TrayTest, TheMenusLimiterItemShowsAndSwitchesTheLimiter) {
    // Starting from a stored "off" shows that the item takes its state from the setting, and lets
    // the test switch in both directions.
    UserDefaults::standardUserDefaults().setBool(false, "kwamp_limiter");
    launchInTray(0.6f);
    NSMenuItem* limiter = access().statusItem()->menu()->itemAtIndex(0);
    ASSERT_EQ(limiter->title(), "Limiter");
    EXPECT_EQ(limiter->state(), NSControlStateValueOff);
    EXPECT_FALSE(controller()->isLimiterEnabled());
    limiter->performAction();
    EXPECT_EQ(limiter->state(), NSControlStateValueOn);
    EXPECT_TRUE(controller()->isLimiterEnabled());
    // objectForKey tells a missing value from a stored false, so this proves that the switch was
    // written and not merely defaulted.
    const auto stored = UserDefaults::standardUserDefaults().objectForKey("kwamp_limiter");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(UserDefaults::boolValue(*stored), true);
    limiter->performAction();
    EXPECT_EQ(limiter->state(), NSControlStateValueOff);
    EXPECT_FALSE(controller()->isLimiterEnabled());
}

// Stock GNOME: no watcher, and (offscreen) no XEmbed tray.
TEST_F(TrayTest, WithoutATrayThePanelIsAWindowAndClosingItQuits) {
    TrayDesktop::watcher().stop();
    // Drops the lines of earlier launches, so that the count below covers this one alone.
    SystemLog::clearCaptured();
    launch();
    ASSERT_EQ(access().statusItem()->button()->host(), NSStatusBarHost::none);
    QWidget* window = access().popover().window();
    ASSERT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "kwAmp");
    EXPECT_EQ(window->size(), QSize(240, 106));
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::Popup));
    ASSERT_EQ(access().popover().contentViewController()->view()->subviews().size(), 6u);
    EXPECT_EQ(access().percentLabel()->stringValue(), "100%");
    long trayLines = 0;
    for (const std::string& line : SystemLog::captured()) {
        // The comparison adds 0 or 1 for each line; the total of 1 means the absence of a host is
        // logged, and logged once.
        trayLines += line.find("StatusNotifierItem host") != std::string::npos;
    }
    EXPECT_EQ(trayLines, 1);

    window->close();
    finishTermination();
    EXPECT_EQ(controller(), nullptr);
    EXPECT_EQ(CA::defaultOutputDevice(), speakers);
    EXPECT_EQ(access().statusItem(), nullptr);
    // The watcher was stopped for this test only; tests that run later in the same process need it
    // back to register their items.
    ASSERT_TRUE(TrayDesktop::watcher().start());
}
