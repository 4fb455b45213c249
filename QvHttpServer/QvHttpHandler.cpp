/*
 * Lets a derived handler implement handle() alone: the server's body cap passes through unchanged,
 * bodies are not taken in pieces, and the body and network event hooks do nothing.
 */
#include "QvHttpServer/QvHttpHandler.h"

QV_META_DEFINE(QvHttpHandler, QvObject);

QvHttpHandler::QvHttpHandler(QvObject* parent) : QvObject(parent) {}

void QvHttpHandler::onNetEvent(QvHttpServerClient*, QvNetResEvent*) {}

int64_t QvHttpHandler::bodyCap(const QvHttpRequest&, int64_t serverCap) const { return serverCap; }

bool QvHttpHandler::takesBodyPieces(const QvHttpRequest&) const { return false; }

void QvHttpHandler::beginBody(QvHttpServerClient*, const QvHttpRequest&) {}

void QvHttpHandler::bodyPiece(QvHttpServerClient*, const char*, int) {}

void QvHttpHandler::bodyFailed(QvHttpServerClient*) {}
