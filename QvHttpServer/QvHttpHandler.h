#pragma once
// A route handler of the HTTP server. The server owns its handlers; each answers its
// requests through the connection, at once or later.

#include "QvCore/QvObject.h"

#include <cstdint>

class QvHttpRequest;
class QvHttpServerClient;
class QvNetResEvent;

class QvHttpHandler : public QvObject
{
    QV_META_DECLARE

public:
    explicit QvHttpHandler(QvObject* parent = nullptr);

    virtual void handle(QvHttpServerClient* client, const QvHttpRequest& request) = 0;
    // The most body bytes a request of this route may carry, asked before its body is read
    // (`request` has none yet); serverCap by default. The head filter sees the result.
    virtual int64_t bodyCap(const QvHttpRequest& request, int64_t serverCap) const;
    // Every network event of a connection that named this handler with setHandle.
    virtual void onNetEvent(QvHttpServerClient* client, QvNetResEvent* event);
};
