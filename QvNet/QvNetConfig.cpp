/*
 * Keeps the settings under a mutex and mirrors the two byte caps into atomics, so that these can
 * be read without the lock.
 */
#include "QvNet/QvNetConfig.h"

#include "QvCore/QvMutex.h"

std::atomic<int> QVNET_MAX_RECV{-1};
std::atomic<int> QVNET_MAX_SEND{-1};

namespace {

QvMutex s_configMutex;
QvNetConfig s_config;

} // namespace

void QvNet::setConfig(const QvNetConfig& config)
{
    QvMutexLocker lock(&s_configMutex);
    s_config = config;
    QVNET_MAX_RECV = config.maxRecv;
    QVNET_MAX_SEND = config.maxSend;
}

QvNetConfig QvNet::config()
{
    QvMutexLocker lock(&s_configMutex);
    return s_config;
}
