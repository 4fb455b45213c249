/*
 * Connects before starting, because a flow of synchronous nodes finishes inside start itself.
 */
#include "QvNode/QvNodeManager.h"

#include "QvNode/QvNode.h"

void QvNodeManager::start(QvNodeFlow* flow)
{
    flow->setParent(this);
    connect(&flow->finished, this, &QvNodeManager::onFlowFinish);
    flow->start();
}

void QvNodeManager::onFlowFinish() { flowFinished.emit(static_cast<QvNodeFlow*>(sender())); }
