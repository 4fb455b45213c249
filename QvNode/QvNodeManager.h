#pragma once

// Owns the flows it starts and reports each one's end.
#include "QvCore/QvObject.h"

class QvNodeFlow;

class QvNodeManager : public QvObject
{
public:
    explicit QvNodeManager(QvObject* parent = nullptr) : QvObject(parent) {}

    // The flow becomes this manager's child; it is destroyed with the manager.
    void start(QvNodeFlow* flow);
    void onFlowFinish();

    // Carries a pointer: connect within the manager's thread.
    QvSignal<QvNodeFlow*> flowFinished{this};
};
