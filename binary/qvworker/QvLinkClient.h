#pragma once

// What the agent's links (hub and nodes) do alike: the reconnect delay, their timers, the wiring
// of a client's signals to the link and the hand-over of file-transfer packets.
#include "QvCore/QvDebug.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"
#include "QvCore/QvTimer.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvNetFileTrans.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

// The links' log lines: texts go out as they are, without quotes.
inline void qvLinkLogInfo(const std::string& text) { qvInfo().noquote() << text; }
inline void qvLinkLogWarning(const std::string& text) { qvWarning().noquote() << text; }

// Returns the delay to wait now and doubles the stored one for the next attempt.
inline int qvLinkNextDelay(int& delayMs, int maxMs)
{
    const int delay = delayMs;
    delayMs = std::min(2 * delay, maxMs);
    return delay;
}

// Runs fn once after ms on a timer owned by owner, so that nothing outlives it; the timer goes
// after firing, and a caller that keeps it may stop and drop it earlier.
inline QvTimer* qvLinkAfter(QvObject* owner, int ms, std::function<void()> fn)
{
    QvTimer* timer = new QvTimer(owner);
    timer->setSingleShot(true);
    connect(&timer->timeout, owner, [timer, fn = std::move(fn)] {
        timer->deleteLater();
        fn();
    });
    timer->start(ms);
    return timer;
}

// Connects the client's signals to the link's handlers; a client that was replaced speaks for
// nothing any more.
template <typename Link>
void qvLinkWireClient(Link* link, QvNetClient* c)
{
    connect(&c->connected, link, [link, c] {
        if (c == link->client)
            link->onConnected();
    });
    connect(&c->disconnected, link, [link, c] {
        if (c == link->client)
            link->onDisconnected();
    });
    connect(&c->connectFailed, link, [link, c](const std::string& reason) {
        if (c == link->client)
            link->onConnectFailed(reason);
    });
    connect(&c->packetReceived, link, [link, c](std::shared_ptr<QvNetPack> pack) {
        if (c == link->client)
            link->onPacket(std::move(pack));
    });
}

// A link has one connection, id 0 for its transfer component. True when the packet needs nothing
// more of the link: null, or a file-transfer packet now handed over.
inline bool qvLinkTakeFilePack(QvNetFileTrans* trans, const std::shared_ptr<QvNetPack>& pack)
{
    if (!pack)
        return true;
    if (!QvNetFileTrans::isFilePack(pack->packetType()))
        return false;
    trans->recvPack(0, pack);
    return true;
}
