/*
 * Each control wraps one Qt widget and passes values and actions between it and the caller. User
 * input arrives as a Qt signal and ends in sendAction, while the value setters of the slider and
 * the pop-up block the widget's signals so that changes from code stay silent. The slider keeps
 * its own double beside Qt's integer position; the other controls read their values back from the
 * widget.
 */
#include "platform/ui/NSControl.h"

#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <algorithm>
#include <climits>
#include <cmath>

NSControl::NSControl(QWidget* inner) : inner_(inner) {
    // Parenting makes Qt delete the inner widget with the control, so the raw pointers the
    // subclasses keep are not owners.
    inner_->setParent(this);
    layoutContents();
}

bool NSControl::event(QEvent* event) {
    // A style may give each widget class a font of its own; the control's
    // font is meant for what it shows, so it is handed on explicitly.
    if (event->type() == QEvent::FontChange) inner_->setFont(font());
    if (event->type() == QEvent::PaletteChange) inner_->setPalette(palette());
    return NSView::event(event);
}

void NSControl::layoutContents() { inner_->setGeometry(rect()); }

void NSControl::setAccessibilityLabel(const QString& label) { inner_->setAccessibleName(label); }
QString NSControl::accessibilityLabel() const { return inner_->accessibleName(); }

// The buddy is the inner widget, the one that carries the accessible name. A null title leaves an
// earlier pairing as it is.
void NSControl::setAccessibilityTitleUIElement(NSTextField* title) {
    if (title) title->label()->setBuddy(inner_);
}

// ---- NSTextField

NSTextField::NSTextField(QLabel* label) : NSControl(label), label_(label) {
    label_->setTextInteractionFlags(Qt::NoTextInteraction);
    label_->setFrameShape(QFrame::NoFrame);
}

std::unique_ptr<NSTextField> NSTextField::labelWithString(const QString& text) {
    std::unique_ptr<NSTextField> field(new NSTextField(new QLabel(text)));
    return field;
}

void NSTextField::setStringValue(const QString& text) { label_->setText(text); }
QString NSTextField::stringValue() const { return label_->text(); }

void NSTextField::setTextColor(const QColor& color) {
    // Starts from the label's current palette so that its other colours are kept.
    QPalette p = label_->palette();
    p.setColor(QPalette::WindowText, color);
    label_->setPalette(p);
}

QColor NSTextField::textColor() const { return label_->palette().color(QPalette::WindowText); }

// ---- NSButton

NSButton::NSButton(QPushButton* button) : NSControl(button), button_(button) {
    connect(button_, &QPushButton::clicked, this, [this] { sendAction(); });
}

std::unique_ptr<NSButton> NSButton::buttonWithTitle(const QString& title, QObject* target,
                                                    const char* action) {
    std::unique_ptr<NSButton> button(new NSButton(new QPushButton(title)));
    button->setTarget(target);
    button->setAction(action);
    return button;
}

void NSButton::setTitle(const QString& title) { button_->setText(title); }
QString NSButton::title() const { return button_->text(); }
// click() emits the same signal as a real click, so the action goes out; on a disabled button it
// does nothing.
void NSButton::performClick() { button_->click(); }

// ---- NSSlider

namespace {
// Rounds to the nearest tick: 0.2504 gives 250. The limits are tested before the cast because
// converting a double that int cannot hold is undefined. A NaN would pass both tests, so callers
// must filter it out first.
int toTicks(double value) {
    const double ticks = std::round(value * NSSlider::kTicksPerUnit);
    if (ticks <= static_cast<double>(INT_MIN)) return INT_MIN;
    if (ticks >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(ticks);
}
}  // namespace

NSSlider::NSSlider(QSlider* slider) : NSControl(slider), slider_(slider) {
    slider_->setOrientation(Qt::Horizontal);
    slider_->setTickPosition(QSlider::NoTicks);
    slider_->setSingleStep(kTicksPerUnit);
    slider_->setPageStep(10 * kTicksPerUnit);
    // Qt emits valueChanged for changes from code too, which is why the setters need their
    // blockers.
    connect(slider_, &QSlider::valueChanged, this, &NSSlider::userMoved);
}

std::unique_ptr<NSSlider> NSSlider::sliderWithValue(double value, double minValue, double maxValue,
                                                    QObject* target, const char* action) {
    std::unique_ptr<NSSlider> slider(new NSSlider(new QSlider));
    // The range must come before the value, which is clamped to it: with the default 0..1 still in
    // force, 50 would become 1.
    slider->setRange(minValue, maxValue);
    slider->setDoubleValue(value);
    slider->setContinuous(true);
    slider->setTarget(target);
    slider->setAction(action);
    return slider;
}

void NSSlider::setRange(double minValue, double maxValue) {
    // Keeps min_ <= max_, which std::clamp requires. A non-finite minimum becomes 0, and a maximum
    // that is non-finite or too small becomes the minimum: (5, 2) gives 5..5.
    min_ = std::isfinite(minValue) ? minValue : 0.0;
    max_ = std::isfinite(maxValue) && maxValue >= min_ ? maxValue : min_;
    // Qt may move its position to fit the new range, and userMoved would then send the action.
    const QSignalBlocker quiet(slider_);
    slider_->setRange(toTicks(min_), toTicks(max_));
}

void NSSlider::setDoubleValue(double value) {
    // NaN is tested apart because std::clamp would let it through; infinities end at the nearer
    // limit.
    value_ = std::isnan(value) ? min_ : std::clamp(value, min_, max_);
    const QSignalBlocker quiet(slider_);
    slider_->setValue(toTicks(value_));
}

void NSSlider::setContinuous(bool continuous) { slider_->setTracking(continuous); }
bool NSSlider::isContinuous() const { return slider_->hasTracking(); }

void NSSlider::userMoved(int ticks) {
    // A limit rounded to a tick can lie outside the range: a maximum of 0.9996 sits at tick 1000,
    // which reads as 1.0 and is clamped back to 0.9996.
    value_ = std::clamp(static_cast<double>(ticks) / kTicksPerUnit, min_, max_);
    sendAction();
}

// ---- NSPopUpButton

NSPopUpButton::NSPopUpButton(NSRect frame, bool pullsDown)
    : NSPopUpButton(new QComboBox, frame, pullsDown) {}

NSPopUpButton::NSPopUpButton(QComboBox* combo, NSRect frame, bool pullsDown)
    : NSControl(combo), combo_(combo), pullsDown_(pullsDown) {
    setFrame(frame);
    // This signal comes from the user's choice only, and also when the current item is chosen
    // again.
    connect(combo_, &QComboBox::activated, this, [this] { sendAction(); });
}

void NSPopUpButton::addItemWithTitle(const QString& title) {
    // Qt selects the first item added to an empty box by itself, so index 0 becomes current here.
    const QSignalBlocker quiet(combo_);
    combo_->addItem(title);
}

int NSPopUpButton::numberOfItems() const { return combo_->count(); }
QString NSPopUpButton::itemTitleAtIndex(int index) const { return combo_->itemText(index); }

void NSPopUpButton::selectItemAtIndex(int index) {
    const QSignalBlocker quiet(combo_);
    combo_->setCurrentIndex(index >= 0 && index < combo_->count() ? index : -1);
}

int NSPopUpButton::indexOfSelectedItem() const { return combo_->currentIndex(); }

std::optional<QString> NSPopUpButton::titleOfSelectedItem() const {
    // Keeps "nothing selected" apart from a selected item whose title is empty.
    if (combo_->currentIndex() < 0) return std::nullopt;
    return combo_->currentText();
}
