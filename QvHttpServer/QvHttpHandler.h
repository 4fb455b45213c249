#pragma once
// A route handler of the HTTP server. The server owns its handlers; each answers its
// requests through the connection, at once or later.

#include "QvCore/QvObject.h"

class QvHttpRequest;
class QvHttpServerClient;
class QvNetResEvent;

class QvHttpHandler : public QvObject
{
    QV_META_DECLARE

public:
    explicit QvHttpHandler(QvObject* parent = nullptr);

    virtual void handle(QvHttpServerClient* client, const QvHttpRequest& request) = 0;
    // Every network event of a connection that named this handler with setHandle.
    virtual void onNetEvent(QvHttpServerClient* client, QvNetResEvent* event);
};
