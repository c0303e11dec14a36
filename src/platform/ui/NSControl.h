#pragma once
// Controls: views that show one Qt widget filling their frame and send their
// action to their target when the user works them. Changing a control's value
// from code never sends the action.

#include <QString>
#include <memory>
#include <optional>

#include "platform/ui/NSView.h"
#include "platform/ui/TargetAction.h"

class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class NSTextField;

class NSControl : public NSView {
    Q_OBJECT
public:
    void setTarget(QObject* target) { targetAction_.setTarget(target); }
    QObject* target() const { return targetAction_.target(); }
    void setAction(const char* action) { targetAction_.setAction(action); }
    const QByteArray& action() const { return targetAction_.action(); }

    // Sends the action as a user's use of the control would.
    bool sendAction() { return targetAction_.send(this); }

    // What assistive technologies (screen readers) call the control.
    void setAccessibilityLabel(const QString& label);
    QString accessibilityLabel() const;
    // The text that labels the control on screen; a screen reader announces
    // the two together.
    void setAccessibilityTitleUIElement(NSTextField* title);

protected:
    // Takes `inner` as the widget that fills the control.
    explicit NSControl(QWidget* inner);
    bool event(QEvent* event) override;
    void layoutContents() override;

private:
    QWidget* inner_;
    TargetAction targetAction_;
};

// A non-editable, non-selectable, borderless text.
class NSTextField : public NSControl {
    Q_OBJECT
public:
    static std::unique_ptr<NSTextField> labelWithString(const QString& text);

    void setStringValue(const QString& text);
    QString stringValue() const;
    void setTextColor(const QColor& color);
    QColor textColor() const;

    QLabel* label() const { return label_; }

private:
    explicit NSTextField(QLabel* label);
    QLabel* label_;
};

// A push button; clicking it sends the action.
class NSButton : public NSControl {
    Q_OBJECT
public:
    static std::unique_ptr<NSButton> buttonWithTitle(const QString& title, QObject* target,
                                                     const char* action);

    void setTitle(const QString& title);
    QString title() const;
    // The bezel (1 rounded) and the control size (0 regular, 1 small): the
    // desktop's style draws every button alike, so both are kept for reading only.
    void setBezelStyle(int style) { bezelStyle_ = style; }
    int bezelStyle() const { return bezelStyle_; }
    void setControlSize(int size) { controlSize_ = size; }
    int controlSize() const { return controlSize_; }

    // Clicks the button as the user would.
    void performClick();

    QPushButton* pushButton() const { return button_; }

private:
    explicit NSButton(QPushButton* button);
    QPushButton* button_;
    int bezelStyle_ = 1;
    int controlSize_ = 0;
};

// A horizontal slider over a range of doubles. Qt's slider holds integers, so
// the position moves on a scale of 1/1000 of a unit, while `doubleValue`
// keeps exactly what was set. The value always lies within [min, max].
class NSSlider : public NSControl {
    Q_OBJECT
public:
    static constexpr int kTicksPerUnit = 1000;

    static std::unique_ptr<NSSlider> sliderWithValue(double value, double minValue, double maxValue,
                                                     QObject* target, const char* action);

    // A value outside the range is clamped into it; a value that is not a
    // number becomes the minimum.
    void setDoubleValue(double value);
    double doubleValue() const { return value_; }
    double minValue() const { return min_; }
    double maxValue() const { return max_; }
    // Continuous: the action is sent while dragging, else only on release.
    void setContinuous(bool continuous);
    bool isContinuous() const;

    QSlider* slider() const { return slider_; }

private:
    explicit NSSlider(QSlider* slider);
    void setRange(double minValue, double maxValue);
    void userMoved(int ticks);

    QSlider* slider_;
    double min_ = 0;
    double max_ = 1;
    double value_ = 0;
};

// A pop-up list of titled items, one of which (or none) is selected; choosing
// an item sends the action.
class NSPopUpButton : public NSControl {
    Q_OBJECT
public:
    // A pull-down button shows the same list; the flag is kept for reading.
    NSPopUpButton(NSRect frame, bool pullsDown);

    bool pullsDown() const { return pullsDown_; }
    void addItemWithTitle(const QString& title);
    int numberOfItems() const;
    QString itemTitleAtIndex(int index) const;
    // An index outside the items selects none.
    void selectItemAtIndex(int index);
    // -1 when no item is selected.
    int indexOfSelectedItem() const;
    std::optional<QString> titleOfSelectedItem() const;

    QComboBox* comboBox() const { return combo_; }

private:
    explicit NSPopUpButton(QComboBox* combo, NSRect frame, bool pullsDown);
    QComboBox* combo_;
    bool pullsDown_;
};
