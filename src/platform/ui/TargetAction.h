#pragma once
// Target/action: a control names the operation to run ("togglePopover:") and
// the object to run it on. The target's operation is a slot or invokable
// method taking the sender: `void togglePopover(QObject* sender)`. The trailing
// colon of the design's names is accepted and ignored.

#include <QByteArray>
#include <QObject>
#include <QPointer>

class TargetAction {
public:
    void setTarget(QObject* target) { target_ = target; }
    QObject* target() const { return target_.data(); }
    // `action` may be null, which means no action.
    void setAction(const char* action);
    const QByteArray& action() const { return action_; }

    // Runs the action on the target, at once, on the calling thread, with
    // `sender` as its argument. Returns false when there is no target or
    // action, or the target has no such operation.
    bool send(QObject* sender) const;

private:
    QPointer<QObject> target_;
    QByteArray action_;
};
