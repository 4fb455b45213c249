#include "QvHttpServer/QvHttpHandler.h"

QV_META_DEFINE(QvHttpHandler, QvObject);

QvHttpHandler::QvHttpHandler(QvObject* parent) : QvObject(parent) {}

void QvHttpHandler::onNetEvent(QvHttpServerClient*, QvNetResEvent*) {}
