#pragma once
// Process-wide network settings. Set them before the first network object is made.

#include <string>

struct QvNetConfig {
    int threadArg1 = 6;
    int threadArg2 = -1;
    int maxRecv = -1;  // bytes a connection may hold unread; -1 = no cap
    int maxSend = -1;  // bytes a connection may have queued; 0 or less = no cap
    std::string dns4;  // "udp://ip:53"; empty = the system resolver
    std::string dns6;
};

extern QvNetConfig g_netConfig;
extern int QVNET_MAX_RECV;
extern int QVNET_MAX_SEND;

namespace QvNet {
void setConfig(const QvNetConfig& config);
}
