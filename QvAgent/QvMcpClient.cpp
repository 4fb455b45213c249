#include "QvAgent/QvMcpClient.h"

QV_META_DEFINE(QvMcpClient, QvObject);

QvMcpClient::QvMcpClient(QvObject* parent) : QvObject(parent) {}

QvMcpClient::~QvMcpClient() = default;
