#pragma once
// A target whose actions record who sent them.

#include <QObject>
#include <functional>
#include <vector>

class ActionRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QObject*> senders;
    // Runs inside the action, to look at the sender as the action sees it.
    std::function<void(QObject*)> inside;

public slots:
    void act(QObject* sender);
};
