// The control panel: its controls, and how they follow and change the
// virtual device's volume, mute and the boost.
#include <QComboBox>
#include <cmath>
#include <limits>

#include "AppFixture.h"
#include "device/CA.h"
#include "platform/foundation/UserDefaults.h"

namespace {

// Adds the virtual device before the test body runs, so that launch() already finds it.
class ControlPanelTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        addDriver();
    }
};

// One expected view. The text stays empty in the rows for the slider and the boost selector, which
// the test examines separately through access().
struct ControlRow {
    NSRect frame;
    QString text;  // label text or button title
};

}  // namespace

TEST_F(ControlPanelTest, BuildsTheSixControlsInOrderAtTheirFrames) {
    // The panel is built without launch(), so what follows are its values before any refresh: a
    // dash for the percentage and a slider at 0.
    const auto controller = delegate->makeContentViewController();
    NSView* container = controller->view();
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->frame(), (NSRect{0, 0, 240, 106}));

    const std::vector<NSView*> views = container->subviews();
    ASSERT_EQ(views.size(), 6u);
    const std::vector<ControlRow> expected{
        {{16, 74, 70, 18}, QStringLiteral("\u2013")},
        {{100, 72, 80, 22}, "Mute"},
        {{192, 72, 40, 22}, "Quit"},
        {{16, 36, 208, 26}, {}},
        {{16, 12, 44, 14}, "Boost"},
        {{64, 8, 80, 20}, {}},
    };
    for (size_t i = 0; i < views.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(views[i]->frame(), expected[i].frame);
        // Views that are neither a label nor a button fail both casts and have just their frame
        // compared.
        if (auto* label = dynamic_cast<NSTextField*>(views[i])) {
            EXPECT_EQ(label->stringValue(), expected[i].text);
        }
        if (auto* button = dynamic_cast<NSButton*>(views[i])) {
            EXPECT_EQ(button->title(), expected[i].text);
        }
    }
    // Frames count from the bottom left; Qt places the label from the top left.
    EXPECT_EQ(views[0]->geometry(), QRect(16, 106 - 74 - 18, 70, 18));

    // The delegate's own pointers must be these very views, because refreshes and the other tests
    // reach the controls through them.
    AppDelegateTestAccess d = access();
    EXPECT_EQ(d.percentLabel(), views[0]);
    EXPECT_EQ(d.muteButton(), views[1]);
    EXPECT_EQ(d.slider(), views[3]);
    EXPECT_EQ(d.boostSelector(), views[5]);
    EXPECT_EQ(d.slider()->minValue(), 0.0);
    EXPECT_EQ(d.slider()->maxValue(), 100.0);
    EXPECT_EQ(d.slider()->doubleValue(), 0.0);
    EXPECT_TRUE(d.slider()->isContinuous());
    EXPECT_EQ(dynamic_cast<NSButton*>(views[2])->controlSize(), 1);

    const QStringList titles{"100%", "150%", "200%", "300%", "400%", "600%", "800%", "1000%"};
    ASSERT_EQ(d.boostSelector()->numberOfItems(), titles.size());
    // The order matters as much as the titles: a choice is made by index, so index 1 has to be
    // 150% and index 7 has to be 1000%.
    for (int i = 0; i < titles.size(); ++i) EXPECT_EQ(d.boostSelector()->itemTitleAtIndex(i), titles[i]);
    EXPECT_EQ(d.boostSelector()->indexOfSelectedItem(), 0);
    EXPECT_FALSE(d.boostSelector()->pullsDown());
}

TEST_F(ControlPanelTest, SliderAndLabelShowTheDeviceVolumeRounded) {
    launch();
    struct Row {
        float volume;
        double slider;
        QString label;
    };
    // 0.125 is exact in binary, so it gives exactly 12.5 percent, a tie. Expecting 13 pins
    // rounding halves up; rounding to even would give 12.
    for (const Row& row : {Row{0.125f, 13, "13%"}, Row{0.0f, 0, "0%"}, Row{0.75f, 75, "75%"}, Row{1.0f, 100, "100%"}}) {
        SCOPED_TRACE(row.volume);
        server->setVolume(driver, 0, row.volume);
        settle();  // the watcher's volume callback refreshes the panel
        EXPECT_TRUE(access().slider()->isEnabled());
        EXPECT_EQ(access().slider()->doubleValue(), row.slider);
        EXPECT_EQ(access().percentLabel()->stringValue(), row.label);
    }
}

TEST_F(ControlPanelTest, DraggingTheSliderSetsTheDeviceVolumeAndTruncatesTheLabel) {
    launch();
    NSSlider* slider = access().slider();
    // The value and the action are sent separately, as a drag would. 37.9 is cut to "37%" on the
    // label, while the device receives the unrounded 0.379. The later refresh reads that back and
    // rounds it, so slider and label both end at 38.
    slider->setDoubleValue(37.9);
    slider->sendAction();
    EXPECT_EQ(access().percentLabel()->stringValue(), "37%");
    ASSERT_TRUE(CA::getVolume(driver));
    // The tolerance allows for a volume held as a float, which cannot represent 0.379 exactly.
    EXPECT_NEAR(*CA::getVolume(driver), 0.379, 1e-6);

    settle();  // the device's change comes back through the watcher
    EXPECT_EQ(access().slider()->doubleValue(), 38.0);
    EXPECT_EQ(access().percentLabel()->stringValue(), "38%");
}

TEST_F(ControlPanelTest, MuteButtonTogglesTheDeviceAndTheIconFollows) {
    launch();
    NSButton* mute = access().muteButton();
    NSStatusBarButton* icon = access().statusItem()->button();
    EXPECT_EQ(icon->alphaValue(), 1.0);
    ASSERT_NE(icon->image(), nullptr);
    EXPECT_EQ(icon->image()->accessibilityDescription(), "kwAmp volume");

    mute->performClick();
    // Mute is read before settle(), so the click itself must have written it to the device. The
    // title and the icon are checked after settle(), once the watcher's notification has run.
    EXPECT_EQ(CA::getMute(driver), std::optional<bool>(true));
    settle();
    EXPECT_EQ(mute->title(), "Unmute");
    EXPECT_DOUBLE_EQ(icon->alphaValue(), 0.45);

    mute->performClick();
    settle();
    EXPECT_EQ(CA::getMute(driver), std::optional<bool>(false));
    EXPECT_EQ(mute->title(), "Mute");
    EXPECT_EQ(icon->alphaValue(), 1.0);
}

TEST_F(ControlPanelTest, UnreadableVolumeOrMuteDisableTheirControls) {
    launch();
    // Muting first makes the two failures distinguishable. With the volume unreadable the button
    // must still say "Unmute"; with mute unreadable it must fall back to "Mute", although the
    // device is still muted.
    server->setMuted(driver, 0, true);
    settle();
    ASSERT_EQ(access().muteButton()->title(), "Unmute");

    server->failProperty(driver, kAudioDevicePropertyVolumeScalar, sim::PropertyOp::read, kAudioHardwareUnspecifiedError);
    delegate->refresh();
    EXPECT_FALSE(access().slider()->isEnabled());
    EXPECT_EQ(access().percentLabel()->stringValue(), "n/a");
    EXPECT_TRUE(access().muteButton()->isEnabled());
    EXPECT_EQ(access().muteButton()->title(), "Unmute");

    // The volume failure is cleared first, so that mute is the one property left unreadable and
    // the slider can be seen to recover.
    server->clearFailures();
    server->failProperty(driver, kAudioDevicePropertyMute, sim::PropertyOp::read, kAudioHardwareUnspecifiedError);
    delegate->refresh();
    EXPECT_TRUE(access().slider()->isEnabled());
    EXPECT_FALSE(access().muteButton()->isEnabled());
    EXPECT_EQ(access().muteButton()->title(), "Mute");
    EXPECT_EQ(access().statusItem()->button()->alphaValue(), 1.0);  // muted, but not known to be
}

// A volume that is no number shows as unreadable: the label never holds a
// NaN turned into an integer.
TEST_F(ControlPanelTest, AVolumeThatIsNoNumberShowsAsUnreadable) {
    launch();
    server->setVolume(driver, 0, std::numeric_limits<float>::quiet_NaN());
    settle();
    EXPECT_FALSE(access().slider()->isEnabled());
    EXPECT_EQ(access().percentLabel()->stringValue(), "n/a");
}

TEST_F(ControlPanelTest, WithoutAControllerTheVolumeControlsDoNothing) {
    launch();
    server->setMuted(driver, 0, true);
    settle();
    // The device stays readable throughout this test; what goes away is the controller. These
    // saved values show later that the controls wrote nothing to the device.
    const float volumeBefore = static_cast<float>(*CA::getVolume(driver));
    // The controller is stopped while the slot still holds it; after the reset controller()
    // returns null.
    controller()->stop();
    audioController.reset();

    delegate->refresh();
    EXPECT_FALSE(access().slider()->isEnabled());
    EXPECT_EQ(access().percentLabel()->stringValue(), "n/a");
    EXPECT_EQ(access().statusItem()->button()->alphaValue(), 1.0);
    EXPECT_EQ(access().muteButton()->title(), "Unmute");  // left as it was

    // Both controls are operated although the slider is disabled. Neither action may reach the
    // device, and the label must keep "n/a" instead of turning into "20%".
    access().slider()->setDoubleValue(20);
    access().slider()->sendAction();
    access().muteButton()->performClick();
    EXPECT_EQ(access().percentLabel()->stringValue(), "n/a");
    EXPECT_FLOAT_EQ(static_cast<float>(*CA::getVolume(driver)), volumeBefore);
    EXPECT_EQ(CA::getMute(driver), std::optional<bool>(true));
}

TEST_F(ControlPanelTest, TheSelectorShowsTheStoredBoostWhenItIsOneOfTheChoices) {
    struct Row {
        float stored;
        int index;
    };
    // 1.5 matches "150%" at index 1 and 10.0 matches "1000%" at index 7. 5.0 has no entry, so the
    // selector falls back to index 0 while the controller still runs at 5.0.
    for (const Row& row : {Row{1.5f, 1}, Row{10.0f, 7}, Row{5.0f, 0}}) {
        SCOPED_TRACE(row.stored);
        // The boost is stored before launch(), since the launch is what picks it up.
        UserDefaults::standardUserDefaults().setFloat(row.stored, "kwamp_boost");
        launch();
        EXPECT_EQ(access().boostSelector()->indexOfSelectedItem(), row.index);
        EXPECT_EQ(controller()->boost, row.stored);  // used even when the selector cannot show it
        quit();
        // Each row needs a launch of its own, hence a new delegate. The assignment destroys the
        // old one, so the application must be given the new pointer before it is used again.
        delegate = std::make_unique<AppDelegate>();
        NSApplication::sharedApplication().setDelegate(delegate.get());
    }
}

TEST_F(ControlPanelTest, ChoosingABoostStoresItAndAppliesIt) {
    launch();
    NSPopUpButton* selector = access().boostSelector();
    struct Row {
        int index;
        float factor;
    };
    // The factor is the title's percentage divided by 100. Index 0 comes last because 1.0 is then
    // a real change from 1.5; chosen first, it could pass without the selector doing anything.
    for (const Row& row : {Row{7, 10.0f}, Row{1, 1.5f}, Row{0, 1.0f}}) {
        SCOPED_TRACE(row.index);
        selector->selectItemAtIndex(row.index);
        selector->sendAction();
        const auto stored = UserDefaults::standardUserDefaults().objectForKey("kwamp_boost");
        // Asserted, not just expected, because the next line dereferences the value.
        ASSERT_TRUE(stored);
        EXPECT_EQ(UserDefaults::floatValue(*stored), std::optional<float>(row.factor));
        EXPECT_EQ(access().boost(), row.factor);
        EXPECT_EQ(controller()->boost, row.factor);
    }
}

TEST_F(ControlPanelTest, ClickingTheIconOpensThePopoverBelowItAndClosesIt) {
    launch();
    server->setVolume(driver, 0, 0.5f);  // no watcher task run yet: the opening refreshes
    NSStatusBarButton* icon = access().statusItem()->button();
    // There is no settle() between the volume change and this click, so "50%" can come only from a
    // refresh made while opening.
    icon->performClick();
    EXPECT_TRUE(access().popover().isShown());
    EXPECT_EQ(access().percentLabel()->stringValue(), "50%");
    ASSERT_NE(access().popover().window(), nullptr);
    // The popover takes the size of the panel's container, 240 by 106, so a change to that frame
    // has to be made here too.
    EXPECT_EQ(access().popover().window()->size(), QSize(240, 106));

    icon->performClick();
    EXPECT_FALSE(access().popover().isShown());
    // Runs the work still queued from the volume change above.
    settle();
}
