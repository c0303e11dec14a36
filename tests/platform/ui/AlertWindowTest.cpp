/*
 * Checks how alerts and windows with Cocoa's interface behave on top of Qt. An alert hands itself
 * to the modal handler if one is set and returns the handler's answer; with none, on the offscreen
 * platform, it writes its texts to standard error and returns the first button. The handler is
 * shared by all alerts in the process, so a test that sets one must clear it again. The window
 * test compares Cocoa-style settings with the Qt flags, opacity and geometry they lead to.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <vector>

#include "platform/ui/NSAlert.h"
#include "platform/ui/NSWindow.h"

TEST(NSAlert, TheModalHandlerReceivesTheTextsInPlaceOfTheMessageBox) {
    std::vector<std::pair<QString, QString>> shown;
    NSAlert::setModalHandler([&](const NSAlert& alert) {
        shown.emplace_back(alert.messageText(), alert.informativeText());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        return NSAlertFirstButtonReturn;
    });
    NSAlert alert;
    alert.setMessageText("kwAmp: driver missing");
    alert.setInformativeText("The kwAmp virtual audio device (KWAmpDevice) was not found.\nIs it installed?");
    EXPECT_EQ(alert.runModal(), NSAlertFirstButtonReturn);

    NSAlert second;
    second.setMessageText("kwAmp: no output device");
    second.runModal();
    // The handler captures this test's locals by reference and would outlive them; the offscreen
    // test also needs it unset to reach standard error.
    NSAlert::setModalHandler(nullptr);

    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, "kwAmp: driver missing");
    EXPECT_EQ(shown[0].second, alert.informativeText());
    EXPECT_EQ(shown[1].first, "kwAmp: no output device");
    EXPECT_EQ(shown[1].second, "");
}

TEST(NSWindow, TheKeepAliveWindowIsInvisibleToTheUser) {
    NSWindow window({-2000, -2000, 1, 1}, NSWindowStyleMaskBorderless);
    window.setAlphaValue(0.01);
    window.setIgnoresMouseEvents(true);
    window.setLevel(CGWindowLevelForKey(kCGMinimumWindowLevelKey));
    window.orderFront(nullptr);

    EXPECT_TRUE(window.isVisible());
    const Qt::WindowFlags flags = window.windowFlags();
    for (Qt::WindowType flag : {Qt::Tool, Qt::FramelessWindowHint, Qt::WindowDoesNotAcceptFocus,
                                Qt::X11BypassWindowManagerHint, Qt::WindowTransparentForInput,
                                Qt::WindowStaysOnBottomHint}) {
        EXPECT_TRUE(flags.testFlag(flag)) << flag;
    }
    EXPECT_FALSE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(window.ignoresMouseEvents());
    EXPECT_LT(window.level(), kNormalWindowLevel);
    EXPECT_EQ(window.alphaValue(), 0.01);
    // The tolerance of one step in 255 allows for an opacity kept in 8 bits, while alphaValue()
    // must return exactly what was set.
    EXPECT_NEAR(window.windowOpacity(), 0.01, 1.0 / 255);
    EXPECT_FALSE(window.isActiveWindow());
    const int screenHeight = QGuiApplication::primaryScreen()->geometry().height();
    // Cocoa measures y upwards from the bottom of the screen, Qt downwards from the top. The Qt y
    // is height - (-2000) - 1, so a screen 800 high gives 2799.
    EXPECT_EQ(window.geometry(), QRect(-2000, screenHeight + 1999, 1, 1));
    // Wholly off every screen.
    EXPECT_EQ(QGuiApplication::screenAt(window.geometry().center()), nullptr);

    // Changing window flags makes Qt hide a widget, so the window must be found visible again
    // after mouse events are switched back on.
    window.setIgnoresMouseEvents(false);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.ignoresMouseEvents());
}

// Without a display nobody can answer a box: the alert is written out and
// returns at once, so that what follows it (a termination) goes on.
TEST(NSAlert, OnTheOffscreenPlatformTheTextsGoToStandardErrorAndItReturnsAtOnce) {
    ASSERT_EQ(QGuiApplication::platformName(), "offscreen");
    NSAlert alert;
    alert.setMessageText("kwAmp: driver missing");
    alert.setInformativeText("The kwAmp virtual audio device (KWAmpDevice) was not found.\nIs it installed?");
    testing::internal::CaptureStderr();
    const long button = alert.runModal();
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(button, NSAlertFirstButtonReturn);
    EXPECT_EQ(written,
              "kwAmp: driver missing\nThe kwAmp virtual audio device (KWAmpDevice) was not found.\nIs it installed?\n");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}
