#include "QvNet/QvNetConfig.h"

#include <mutex>

std::atomic<int> QVNET_MAX_RECV{-1};
std::atomic<int> QVNET_MAX_SEND{-1};

namespace {

std::mutex s_configMutex;
QvNetConfig s_config;

} // namespace

void QvNet::setConfig(const QvNetConfig& config)
{
    std::lock_guard<std::mutex> lock(s_configMutex);
    s_config = config;
    QVNET_MAX_RECV = config.maxRecv;
    QVNET_MAX_SEND = config.maxSend;
}

QvNetConfig QvNet::config()
{
    std::lock_guard<std::mutex> lock(s_configMutex);
    return s_config;
}
