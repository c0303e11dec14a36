/*
 * Checks that the controls and the Qt widgets inside them stay in step, and that an action is sent
 * for what a user does but not for what code sets. Tests work the inner widget directly to play
 * the user's part, then compare the control's own values with the widget's. An ActionRecorder
 * serves as target: it lists the senders it was called with and can run a hook during the action,
 * which shows the control's state at that very moment. Sending by slot name is tested on its own
 * first.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFontMetricsF>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <cmath>
#include <limits>

#include "ActionRecorder.h"
#include "platform/ui/NSControl.h"
#include "platform/ui/NSFont.h"

// The result of send() tells whether a slot ran: an unknown name and a missing target both give
// false, and the count of one sender at the end shows that neither reached the recorder.
TEST(TargetAction, RunsTheNamedSlotWithTheSender) {
    ActionRecorder target;
    TargetAction withColon;
    withColon.setTarget(&target);
    withColon.setAction("act:");
    EXPECT_TRUE(withColon.send(&target));
    ASSERT_EQ(target.senders.size(), 1u);
    EXPECT_EQ(target.senders[0], &target);

    TargetAction unknown;
    unknown.setTarget(&target);
    unknown.setAction("noSuchAction:");
    EXPECT_FALSE(unknown.send(&target));

    TargetAction noTarget;
    noTarget.setAction("act:");
    EXPECT_FALSE(noTarget.send(&target));
    EXPECT_EQ(target.senders.size(), 1u);
}

// The target is destroyed at the inner brace while the action still refers to it. It must then
// read as null, not as a dangling pointer, and sending must fail quietly.
TEST(TargetAction, ForgetsATargetThatIsGone) {
    TargetAction action;
    {
        ActionRecorder target;
        action.setTarget(&target);
        action.setAction("act:");
    }
    EXPECT_EQ(action.target(), nullptr);
    EXPECT_FALSE(action.send(nullptr));
}

TEST(NSSlider, KeepsTheDoubleValueSetAndClampsIt) {
    auto slider = NSSlider::sliderWithValue(0, 0, 100, nullptr, nullptr);
    struct Case {
        double set;
        double expected;
        int ticks;
    };
    // With the range 0 to 100 the Qt slider counts 1000 ticks per unit, so 37.9 is tick 37900.
    // 0.0001 is a tenth of a tick: the slider shows 0 while the control still returns 0.0001, so
    // the double cannot be read back from the ticks. Infinity clamps to the maximum, and NaN,
    // which no comparison would clamp, ends at the minimum.
    const Case cases[] = {
        {37.9, 37.9, 37900},
        {12.5, 12.5, 12500},
        {0.0001, 0.0001, 0},
        {-5, 0, 0},
        {250, 100, 100000},
        {std::numeric_limits<double>::infinity(), 100, 100000},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0},
    };
    for (const Case& c : cases) {
        slider->setDoubleValue(c.set);
        EXPECT_EQ(slider->doubleValue(), c.expected) << c.set;
        EXPECT_EQ(slider->slider()->value(), c.ticks) << c.set;
    }
    EXPECT_EQ(slider->minValue(), 0);
    EXPECT_EQ(slider->maxValue(), 100);
    EXPECT_TRUE(slider->isContinuous());
}

TEST(NSSlider, SendsItsActionWhenTheUserMovesItOnly) {
    ActionRecorder target;
    auto slider = NSSlider::sliderWithValue(0, 0, 100, &target, "act:");
    double seen = -1;
    // Reads the value during the action, so the control must have taken over the new position
    // before it sends.
    target.inside = [&](QObject* sender) { seen = qobject_cast<NSSlider*>(sender)->doubleValue(); };

    slider->setDoubleValue(50);
    EXPECT_TRUE(target.senders.empty());

    slider->slider()->setValue(37900);  // as a drag does
    ASSERT_EQ(target.senders.size(), 1u);
    EXPECT_EQ(target.senders[0], slider.get());
    EXPECT_DOUBLE_EQ(seen, 37.9);
    EXPECT_DOUBLE_EQ(slider->doubleValue(), 37.9);

    // With tracking off, a QSlider holds back valueChanged during a drag until the handle is
    // released.
    slider->setContinuous(false);
    EXPECT_FALSE(slider->slider()->hasTracking());
}

TEST(NSPopUpButton, SelectsByIndexAndReportsTheSelectedTitle) {
    NSPopUpButton popUp({64, 8, 80, 20}, false);
    EXPECT_FALSE(popUp.pullsDown());
    EXPECT_EQ(popUp.indexOfSelectedItem(), -1);
    EXPECT_EQ(popUp.titleOfSelectedItem(), std::nullopt);

    for (const char* title : {"100%", "150%", "200%", "300%", "400%", "600%", "800%", "1000%"}) {
        popUp.addItemWithTitle(QString::fromLatin1(title));
    }
    EXPECT_EQ(popUp.numberOfItems(), 8);
    EXPECT_EQ(popUp.itemTitleAtIndex(5), "600%");

    struct Case {
        int select;
        int index;
        std::optional<QString> title;
    };
    // The eight items have indexes 0 to 7. Index 8 comes right after a valid selection of 1, so it
    // shows that an index out of range clears the selection and does not keep the old one; the
    // title is then absent, not empty.
    const Case cases[] = {
        {7, 7, QString("1000%")}, {0, 0, QString("100%")}, {1, 1, QString("150%")},
        {8, -1, std::nullopt},    {-1, -1, std::nullopt},
    };
    for (const Case& c : cases) {
        popUp.selectItemAtIndex(c.select);
        EXPECT_EQ(popUp.indexOfSelectedItem(), c.index) << c.select;
        EXPECT_EQ(popUp.titleOfSelectedItem(), c.title) << c.select;
    }
}

TEST(NSPopUpButton, ChoosingAnItemSendsTheActionWithItSelected) {
    ActionRecorder target;
    NSPopUpButton popUp({64, 8, 80, 20}, false);
    popUp.setTarget(&target);
    popUp.setAction("boostChanged:");  // no such slot: nothing is sent
    popUp.addItemWithTitle("100%");
    popUp.addItemWithTitle("150%");
    popUp.selectItemAtIndex(1);
    EXPECT_TRUE(target.senders.empty());

    popUp.setAction("act:");
    std::optional<QString> chosen;
    target.inside = [&](QObject* sender) { chosen = qobject_cast<NSPopUpButton*>(sender)->titleOfSelectedItem(); };
    // setCurrentIndex() does not emit activated(), which Qt keeps for the user's choices, so the
    // test emits it by hand. The index moves first because the action must already see "100%" and
    // not the earlier "150%"; a single sender shows that the index change alone sent nothing.
    popUp.comboBox()->setCurrentIndex(0);
    emit popUp.comboBox()->activated(0);  // as the user's choice does
    ASSERT_EQ(target.senders.size(), 1u);
    EXPECT_EQ(chosen, QString("100%"));
}

TEST(NSButton, AClickSendsTheActionAndTheTitleShows) {
    ActionRecorder target;
    auto button = NSButton::buttonWithTitle("Mute", &target, "act:");
    EXPECT_EQ(button->pushButton()->text(), "Mute");
    button->setTitle("Unmute");
    EXPECT_EQ(button->title(), "Unmute");
    EXPECT_EQ(button->pushButton()->text(), "Unmute");

    button->performClick();
    ASSERT_EQ(target.senders.size(), 1u);
    EXPECT_EQ(target.senders[0], button.get());

    // A disabled button ignores performClick(), so the count stays at the one earlier click.
    button->setEnabled(false);
    button->performClick();
    EXPECT_EQ(target.senders.size(), 1u);
}

TEST(NSTextField, ShowsItsTextInItsFontAndColour) {
    auto label = NSTextField::labelWithString(QString(QChar(0x2013)));
    EXPECT_EQ(label->label()->text(), QString(QChar(0x2013)));
    label->setStringValue("75%");
    EXPECT_EQ(label->stringValue(), "75%");

    const QFont font = NSFont::systemFontOfSize(10);
    label->setFont(font);
    EXPECT_EQ(label->label()->font().pointSizeF(), 10);

    label->setTextColor(QColor(10, 20, 30));
    EXPECT_EQ(label->textColor(), QColor(10, 20, 30));
    // The colour has to reach the palette role that QLabel draws its text with, not just the
    // control's own field.
    EXPECT_EQ(label->label()->palette().color(QPalette::WindowText), QColor(10, 20, 30));
}

TEST(NSFont, MonospacedDigitFontGivesEveryDigitOneWidth) {
    const QFont font = NSFont::monospacedDigitSystemFontOfSize(13, NSFontWeightRegular);
    EXPECT_EQ(font.pointSizeF(), 13);
    EXPECT_EQ(font.weight(), QFont::Normal);
    const QFontMetricsF metrics(font);
    const double zero = metrics.horizontalAdvance(QLatin1Char('0'));
    // Without this check, a font whose advances all came out as zero would pass the equality test
    // below.
    EXPECT_GT(zero, 0);
    for (char c = '1'; c <= '9'; ++c) EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char(c)), zero) << c;
}
