#include "QvNet/QvNetConfig.h"

QvNetConfig g_netConfig;
int QVNET_MAX_RECV = -1;
int QVNET_MAX_SEND = -1;

void QvNet::setConfig(const QvNetConfig& config)
{
    g_netConfig = config;
    QVNET_MAX_RECV = config.maxRecv;
    QVNET_MAX_SEND = config.maxSend;
}
