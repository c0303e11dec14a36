// The control panel: the status item's popover with the volume slider, the
// percentage label, the mute and quit buttons and the boost selector. Volume
// and mute act on the virtual device itself; the gain follows through the
// watcher's volume callback, whatever changed them. The tray icon's wheel and
// middle click are the slider's and the mute button's operations, and its
// tooltip says what the panel shows.
#include <array>
#include <cmath>

#include "app/AppDelegate.h"
#include "audio/ControllerSlot.h"
#include "controller/AudioController.h"
#include "device/CA.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/NSFont.h"
#include "platform/ui/NSImage.h"

namespace {

// boostChanged reads the factor back from the title, so a title must be a number followed by
// exactly one character, and that number divided by 100 must equal the factor.
struct BoostChoice {
    const char* title;
    float factor;
};

// The position here is also the item's index in the selector, and the first entry is what the
// panel selects when no factor matches.
constexpr std::array<BoostChoice, 8> kBoostChoices{{
    {"100%", 1.0f},
    {"150%", 1.5f},
    {"200%", 2.0f},
    {"300%", 3.0f},
    {"400%", 4.0f},
    {"600%", 6.0f},
    {"800%", 8.0f},
    {"1000%", 10.0f},
}};

// The running controller's virtual device, or 0 when there is none.
AudioObjectID routedDriver() {
    // The local shared_ptr keeps the controller alive while its ID is read, even if the slot is
    // emptied meanwhile.
    const auto controller = audioController.get();
    return controller ? controller->driverID.load(std::memory_order_relaxed) : 0;
}

}  // namespace

// Must run after the stored boost is loaded, which decides the preselected item, and before the
// first refresh, which uses the slider and labels without a null check.
std::shared_ptr<NSViewController> AppDelegate::makeContentViewController() {
    auto controller = std::make_shared<NSViewController>();
    // The same 240 by 106 that the launch code gives the popover; the two have to change together.
    auto container = std::make_unique<NSView>(NSRect{0, 0, 240, 106});

    auto label = NSTextField::labelWithString(QStringLiteral("\u2013"));
    label->setFrame({16, 74, 70, 18});
    label->setFont(NSFont::monospacedDigitSystemFontOfSize(13, NSFontWeightRegular));

    auto mute = NSButton::buttonWithTitle("Mute", this, "muteToggle:");
    mute->setFrame({100, 72, 80, 22});
    mute->setBezelStyle(1);

    auto quitButton = NSButton::buttonWithTitle("Quit", this, "quit:");
    quitButton->setFrame({192, 72, 40, 22});
    quitButton->setBezelStyle(1);
    quitButton->setControlSize(1);
    quitButton->setFont(NSFont::systemFontOfSize(11));

    // The slider works in percent while the device's volume is a fraction, so values are
    // multiplied or divided by 100 on the way between them.
    auto volume = NSSlider::sliderWithValue(0, 0, 100, this, "sliderMoved:");
    volume->setFrame({16, 36, 208, 26});
    volume->setContinuous(true);

    auto caption = NSTextField::labelWithString("Boost");
    caption->setFrame({16, 12, 44, 14});
    caption->setFont(NSFont::systemFontOfSize(10));
    caption->setTextColor(NSColor::secondaryLabelColor());

    auto selector = std::make_unique<NSPopUpButton>(NSRect{64, 8, 80, 20}, false);
    for (const BoostChoice& choice : kBoostChoices) selector->addItemWithTitle(choice.title);
    selector->setFont(NSFont::systemFontOfSize(10));
    selector->setTarget(this);
    selector->setAction("boostChanged:");
    volume->setAccessibilityLabel("Volume");
    selector->setAccessibilityLabel("Boost");
    // The raw pointer stays good after caption is moved into the container below, because moving a
    // unique_ptr does not move the object.
    selector->setAccessibilityTitleUIElement(caption.get());
    int selected = 0;
    for (size_t i = 0; i < kBoostChoices.size(); ++i) {
        // Exact comparison works for a boost picked in this panel: the listed factors have exact
        // float values, and 150 / 100 gives precisely 1.5.
        if (kBoostChoices[i].factor == boost) {
            selected = static_cast<int>(i);
            break;
        }
    }
    selector->selectItemAtIndex(selected);

    // The container owns the controls from here on; the members are plain pointers that are good
    // only while the view exists.
    percentLabel = static_cast<NSTextField*>(container->addSubview(std::move(label)));
    muteButton = static_cast<NSButton*>(container->addSubview(std::move(mute)));
    container->addSubview(std::move(quitButton));
    slider = static_cast<NSSlider*>(container->addSubview(std::move(volume)));
    container->addSubview(std::move(caption));
    boostSelector = static_cast<NSPopUpButton*>(container->addSubview(std::move(selector)));

    controller->setView(std::move(container));
    return controller;
}

void AppDelegate::refresh() {
    const AudioObjectID driver = routedDriver();
    if (driver == 0) {
        slider->setEnabled(false);
        percentLabel->setStringValue("n/a");
        setMenuBarIcon(false);
        setToolTip("n/a");
        return;
    }

    // Volume and mute are read separately and either may be missing, so each disables only its own
    // control.
    const auto volume = CA::getVolume(driver);
    const auto muted = CA::getMute(driver);

    if (!volume) {
        slider->setEnabled(false);
        percentLabel->setStringValue("n/a");
    } else {
        // A volume of 0.456 gives 46, for the slider and the label alike.
        const double percent = std::round(*volume * 100.0);
        slider->setEnabled(true);
        slider->setDoubleValue(percent);
        percentLabel->setStringValue(QString::number(static_cast<int>(percent)) + "%");
    }

    muteButton->setEnabled(muted.has_value());
    muteButton->setTitle(muted.value_or(false) ? "Unmute" : "Mute");
    setMenuBarIcon(muted.value_or(false));
    // Takes the text from the label just set, so the tooltip also says n/a when the volume cannot
    // be read.
    setToolTip(muted.value_or(false) ? QStringLiteral("muted") : percentLabel->stringValue());
}

void AppDelegate::togglePopover(QObject* sender) {
    NSStatusBarButton* button = statusItem ? statusItem->button() : nullptr;
    if (!button) return;
    if (popover->isShown()) {
        popover->performClose(sender);
        return;
    }
    // Brings the controls up to date before they are seen.
    refresh();
    NSApplication::sharedApplication().activateIgnoringOtherApps(true);
    popover->showRelativeToRect(button->bounds(), button, NSMinYEdge);
}

void AppDelegate::sliderMoved(QObject*) {
    const AudioObjectID driver = routedDriver();
    if (driver == 0) return;
    const double value = slider->doubleValue();
    // A slider at 45 sets 0.45. The icon and tooltip are not touched here; they follow when the
    // watcher's volume callback calls refresh.
    CA::setVolume(value / 100.0, driver);
    percentLabel->setStringValue(QString::number(static_cast<long long>(std::trunc(value))) + "%");
}

void AppDelegate::muteToggle(QObject*) {
    const AudioObjectID driver = routedDriver();
    if (driver == 0) return;
    // The new state is the opposite of what the device reports now, not of the button's title, so
    // a title that lags behind cannot turn the click around. If the state cannot be read, the
    // click does nothing.
    const auto muted = CA::getMute(driver);
    if (!muted) return;
    CA::setMute(!*muted, driver);
}

void AppDelegate::boostChanged(QObject*) {
    QString number = QStringLiteral("100");
    // Cuts off the percent sign: "150%" becomes "150" and then a boost of 1.5. With no item
    // selected the 100 above stands, and text that is not a number gives 1.0.
    if (const auto title = boostSelector->titleOfSelectedItem()) number = title->left(title->size() - 1);
    bool parsed = false;
    const float percent = number.toFloat(&parsed);
    boost = parsed ? percent / 100.0f : 1.0f;

    // Saved under the key that the launch code reads. With no controller running the choice is not
    // lost, since startRouting copies boost into the next one.
    UserDefaults::standardUserDefaults().setFloat(boost, "kwamp_boost");
    // The level has not changed, but the tooltip also shows the boost, so it is rebuilt from the
    // remembered level.
    setToolTip(toolTipLevel);
    if (const auto controller = audioController.get()) {
        controller->boost = boost;
        controller->applyVolume();
    }
}

// Termination goes through applicationShouldTerminate, which stops the routing before the process
// ends.
void AppDelegate::quit(QObject* sender) { NSApplication::sharedApplication().terminate(sender); }

// Five points per notch (120), from the device's own volume, so that the
// small turns of a touchpad add up instead of rounding away.
void AppDelegate::volumeScrolled(QObject* sender) {
    // The cast gives null for a sender that is not a status bar button, and the turn is then
    // ignored.
    auto* button = qobject_cast<NSStatusBarButton*>(sender);
    const AudioObjectID driver = routedDriver();
    if (!button || driver == 0) return;
    const auto volume = CA::getVolume(driver);
    if (!volume || !std::isfinite(*volume)) return;
    // From a volume of 0.45, a full notch of 120 gives 50 and a small turn of 12 gives 45.5. The
    // value is put in the slider first because sliderMoved reads it from there.
    slider->setDoubleValue(*volume * 100.0 + button->scrollingDeltaY() * 5.0 / 120.0);
    sliderMoved(slider);
}

void AppDelegate::setMenuBarIcon(bool dimmed) {
    NSStatusBarButton* button = statusItem ? statusItem->button() : nullptr;
    if (!button) return;
    button->setImage(NSImage::imageWithSystemSymbolName("display", "kwAmp volume"));
    button->setAlphaValue(dimmed ? 0.45 : 1.0);
}

// The level is remembered before the button is looked up, so a later boost change can reuse it
// even if there was no button this time.
void AppDelegate::setToolTip(const QString& level) {
    toolTipLevel = level;
    NSStatusBarButton* button = statusItem ? statusItem->button() : nullptr;
    if (!button) return;
    // Rounded rather than cut, so a product that falls just short of a whole percent does not show
    // one too few.
    const int boostPercent = static_cast<int>(std::lround(boost * 100.0f));
    button->setToolTip(level + QStringLiteral(" \u00b7 boost ") + QString::number(boostPercent) + "%");
}
