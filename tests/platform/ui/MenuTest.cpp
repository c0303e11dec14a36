#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "ActionRecorder.h"
#include "platform/ui/NSMenu.h"

TEST(NSMenu, ItemsGoWhereTheyAreInsertedAndSendTheirActionWithThemselves) {
    NSMenu menu;
    ActionRecorder target;
    NSMenuItem* quit = menu.addItemWithTitle("Quit", &target, "act:");
    NSMenuItem* first = menu.insertItemWithTitle("First", &target, "act:", 0);
    NSMenuItem* last = menu.insertItemWithTitle("Last", &target, "act:", 99);  // past the end: appended
    ASSERT_EQ(menu.numberOfItems(), 3);
    const NSMenuItem* expected[] = {first, quit, last};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(menu.itemAtIndex(i), expected[i]) << i;
        EXPECT_EQ(menu.qMenu()->actions()[i], expected[i]->qAction()) << i;
    }
    EXPECT_EQ(menu.itemAtIndex(-1), nullptr);
    EXPECT_EQ(menu.itemAtIndex(3), nullptr);
    EXPECT_EQ(quit->title(), "Quit");

    quit->performAction();
    ASSERT_EQ(target.senders.size(), 1u);
    EXPECT_EQ(target.senders[0], quit);
    EXPECT_FALSE(quit->qAction()->isCheckable());
}

// A checkable item shows the state the action sets, not the click: an
// action that refuses the change leaves the mark as it was.
TEST(NSMenu, AnItemsStateChangesOnlyByItsAction) {
    NSMenu menu;
    ActionRecorder target;
    NSMenuItem* item = menu.addItemWithTitle("Limiter", &target, "act:");
    item->setState(NSControlStateValueOn);
    EXPECT_TRUE(item->qAction()->isCheckable());
    EXPECT_TRUE(item->qAction()->isChecked());

    item->performAction();  // the action leaves the state alone
    EXPECT_EQ(item->state(), NSControlStateValueOn);
    EXPECT_TRUE(item->qAction()->isChecked());

    target.inside = [](QObject* sender) {
        auto* chosen = static_cast<NSMenuItem*>(sender);
        chosen->setState(chosen->state() == NSControlStateValueOn ? NSControlStateValueOff : NSControlStateValueOn);
    };
    item->performAction();
    EXPECT_EQ(item->state(), NSControlStateValueOff);
    EXPECT_FALSE(item->qAction()->isChecked());
    EXPECT_EQ(target.senders.size(), 2u);

    item->setState(7);  // not a state: off
    EXPECT_EQ(item->state(), NSControlStateValueOff);
}
