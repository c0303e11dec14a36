#pragma once
// Menus: a list of titled items shown at a point on the screen, the status
// item's menu among them. Choosing an item sends its action to its target
// with the item as sender. An item given a state shows a check mark while on;
// choosing it does not change the state by itself: the action sets the state
// it stands for, so the mark never says what the program does not do.

#include <QObject>
#include <QPoint>
#include <QString>
#include <memory>
#include <vector>

#include "platform/ui/TargetAction.h"

class QAction;
class QMenu;

enum NSControlStateValue : int { NSControlStateValueOff = 0, NSControlStateValueOn = 1 };

class NSMenuItem : public QObject {
    Q_OBJECT
public:
    QString title() const;
    void setTarget(QObject* target) { targetAction_.setTarget(target); }
    QObject* target() const { return targetAction_.target(); }
    void setAction(const char* action) { targetAction_.setAction(action); }
    const QByteArray& action() const { return targetAction_.action(); }

    // NSControlStateValueOn or Off; the first call makes the item checkable.
    void setState(int state);
    int state() const { return state_; }

    // Chooses the item as the user would.
    void performAction();

    QAction* qAction() const { return action_; }

private:
    friend class NSMenu;
    explicit NSMenuItem(QAction* action);

    QAction* action_;
    int state_ = NSControlStateValueOff;
    TargetAction targetAction_;
};

class NSMenu {
public:
    NSMenu();
    ~NSMenu();
    NSMenu(const NSMenu&) = delete;
    NSMenu& operator=(const NSMenu&) = delete;

    // Adds an item at the end, or before the item at `index` (clamped to
    // 0..count). The menu owns its items.
    NSMenuItem* addItemWithTitle(const QString& title, QObject* target, const char* action);
    NSMenuItem* insertItemWithTitle(const QString& title, QObject* target, const char* action, int index);
    int numberOfItems() const { return static_cast<int>(items_.size()); }
    NSMenuItem* itemAtIndex(int index) const;

    // Opens the menu with its top left at `where` (global pixels), moved
    // inside the screen where it would leave it. An empty menu does not open.
    void popUpAtScreenPoint(QPoint where);

    QMenu* qMenu() const { return menu_.get(); }

private:
    // Owns the items' actions, so it goes after the items.
    std::unique_ptr<QMenu> menu_;
    std::vector<std::unique_ptr<NSMenuItem>> items_;
};
