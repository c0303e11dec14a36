/*
 * Keeps items and their QActions in the same order, the vector owning the items and the QMenu the
 * actions. A choice by the user or by performAction arrives through the QAction's triggered
 * signal, which leads to the item's target.
 */
#include "platform/ui/NSMenu.h"

#include <QAction>
#include <QMenu>
#include <algorithm>

NSMenuItem::NSMenuItem(QAction* action) : action_(action) {
    connect(action_, &QAction::triggered, this, [this] {
        // Qt flips a checkable action before telling us; the mark shows the
        // state the action sets, not the click.
        action_->setChecked(state_ == NSControlStateValueOn);
        // Sent after the mark is restored, so that a state set by the action is the one that
        // stays.
        targetAction_.send(this);
    });
}

QString NSMenuItem::title() const { return action_->text(); }

void NSMenuItem::setState(int state) {
    state_ = state == NSControlStateValueOn ? NSControlStateValueOn : NSControlStateValueOff;
    action_->setCheckable(true);
    action_->setChecked(state_ == NSControlStateValueOn);
}

void NSMenuItem::performAction() { action_->trigger(); }

NSMenu::NSMenu() : menu_(std::make_unique<QMenu>()) {}

NSMenu::~NSMenu() = default;

NSMenuItem* NSMenu::addItemWithTitle(const QString& title, QObject* target, const char* action) {
    return insertItemWithTitle(title, target, action, numberOfItems());
}

NSMenuItem* NSMenu::insertItemWithTitle(const QString& title, QObject* target, const char* action, int index) {
    // With three items, -5 inserts at the front and 9 appends. The count stays the old one until
    // the vector insert below, so both lists use the same index.
    index = std::clamp(index, 0, numberOfItems());
    auto* qAction = new QAction(title, menu_.get());
    if (index < numberOfItems()) {
        menu_->insertAction(items_[static_cast<size_t>(index)]->qAction(), qAction);
    } else {
        menu_->addAction(qAction);
    }
    std::unique_ptr<NSMenuItem> item(new NSMenuItem(qAction));
    item->setTarget(target);
    item->setAction(action);
    NSMenuItem* added = item.get();
    items_.insert(items_.begin() + index, std::move(item));
    return added;
}

NSMenuItem* NSMenu::itemAtIndex(int index) const {
    if (index < 0 || index >= numberOfItems()) return nullptr;
    return items_[static_cast<size_t>(index)].get();
}

void NSMenu::popUpAtScreenPoint(QPoint where) {
    if (items_.empty()) return;
    // Returns at once, without waiting for a choice.
    menu_->popup(where);
}
