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
    // Bodies taken as they come. A handler that says yes here for a head with a body never
    // sees that body whole: beginBody follows once the head is admitted (the authentication
    // filter has passed it), bodyPiece for each piece as it is read, in order, then handle with
    // the request (its body empty) once the body is complete; bodyFailed in place of handle when
    // it does not complete (the peer left, it passed its cap or timed out). An answer written
    // before the end stops the body: no more pieces come, and the connection closes after the
    // answer. Reading waits while pieces handed on are not handled: a slow handler holds the
    // peer back instead of filling memory.
    virtual bool takesBodyPieces(const QvHttpRequest& request) const;
    virtual void beginBody(QvHttpServerClient* client, const QvHttpRequest& request);
    virtual void bodyPiece(QvHttpServerClient* client, const char* data, int length);
    virtual void bodyFailed(QvHttpServerClient* client);
    // Every network event of a connection that named this handler with setHandle.
    virtual void onNetEvent(QvHttpServerClient* client, QvNetResEvent* event);
};
