#pragma once
// The network configuration changed for one test: what opens meanwhile (listeners read it when
// they open) uses it, and the one before comes back at the end of the scope.

#include "QvNet/QvNetConfig.h"

#include <functional>

class ScopedNetConfig
{
public:
    explicit ScopedNetConfig(const std::function<void(QvNetConfig&)>& change) : m_saved(QvNet::config())
    {
        QvNetConfig config = m_saved;
        change(config);
        QvNet::setConfig(config);
    }
    ~ScopedNetConfig() { QvNet::setConfig(m_saved); }
    ScopedNetConfig(const ScopedNetConfig&) = delete;
    ScopedNetConfig& operator=(const ScopedNetConfig&) = delete;

private:
    const QvNetConfig m_saved;
};
