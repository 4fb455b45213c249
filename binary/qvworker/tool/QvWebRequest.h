#pragma once

// What the web tools share: the address check that keeps their requests off the machine's own and
// the internal network (on every redirect hop), and the bookkeeping of the calls in flight, each
// with at most one reply whose `finished` it still waits for.
#include "QvCore/QvObject.h"
#include "QvNet/QvNetworkReply.h"
#include "QvNet/QvNetworkRequest.h"

#include <map>
#include <memory>
#include <string>

// Loopback, private, shared (carrier-grade NAT), link-local, unspecified and cloud metadata
// addresses, IPv4 dotted or IPv6; a text that is no address is not one of them.
bool webIsPrivateAddress(const std::string& address);

// An address of one of the machine's own interfaces, whatever its range.
bool webIsOwnAddress(const std::string& address);

// Refuses private targets and the machine's own addresses unless they are allowed. Behind a proxy, which resolves names
// itself, only a host written as an address (or "localhost") can be judged.
QvNetworkPeerCheck webPeerCheck(bool allowPrivate);

// Redirects to any target (the peer check still judges each hop), at most 5, and the inactivity
// time-out. `onFinished` runs once when the reply finishes, unless the call let go of it first
// (cancelled); the reply is released afterwards.
template <class Call, class Handler>
void webWatchReply(
    QvObject* receiver, const std::shared_ptr<Call>& call, QvNetworkReply* reply, long timeoutMs, Handler onFinished)
{
    call->reply = reply;
    reply->setFollowRedirects(true);
    reply->setRedirectPolicy(QvNetworkReply::RedirectAny);
    reply->setMaxRedirects(5);
    reply->setTimeOut(timeoutMs);
    connect(&reply->finished, receiver, [call, reply, onFinished] {
        if (call->reply != reply)
            return;
        // Copies: answering may end the tool, and this connection with it.
        const std::shared_ptr<Call> done = call;
        QvNetworkReply* const finished = reply;
        const Handler handler = onFinished;
        done->reply = nullptr;
        finished->deleteLater();
        handler(done, finished);
    });
}

// Drops the first call in key order whose tool call has this id, closing its pending reply, whose
// `finished` is then ignored. False when no call matches.
template <class Call>
bool webCancelCall(std::map<int, std::shared_ptr<Call>>& calls, const std::string& id)
{
    for (auto it = calls.begin(); it != calls.end(); ++it) {
        if (it->second->call.id != id)
            continue;
        const std::shared_ptr<Call> call = it->second;
        calls.erase(it);
        if (QvNetworkReply* reply = call->reply) {
            call->reply = nullptr;
            reply->close();
        }
        return true;
    }
    return false;
}
