/*
 * Stores each action's sender, then passes it to the optional callback.
 */
#include "ActionRecorder.h"

void ActionRecorder::act(QObject* sender) {
    senders.push_back(sender);
    if (inside) inside(sender);
}
