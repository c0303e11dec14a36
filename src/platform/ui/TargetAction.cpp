/*
 * Keeps an action as a bare method name, so that send can have Qt look it up on the target and
 * call it directly.
 */
#include "platform/ui/TargetAction.h"

#include <QMetaObject>

void TargetAction::setAction(const char* action) {
    action_ = action ? QByteArray(action) : QByteArray();
    if (action_.endsWith(':')) action_.chop(1);
}

bool TargetAction::send(QObject* sender) const {
    if (!target_ || action_.isEmpty()) return false;
    return QMetaObject::invokeMethod(target_.data(), action_.constData(), Qt::DirectConnection,
                                     Q_ARG(QObject*, sender));
}
