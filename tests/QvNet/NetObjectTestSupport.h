#pragma once
// A network object that records its results (and the loop pump its tests use).

#include "QvNet/QvNetObject.h"
#include "tests/common/QvTestLoop.h"

#include <string>
#include <vector>

// Keeps every result it receives; bytes of READ results are collected.
class NetProbe : public QvNetObject
{
public:
    struct Result
    {
        uint64_t conn;
        int netEvent;
        std::string data;
    };

    using QvNetObject::QvNetObject;
    ~NetProbe() override { closeConn(true); }

    void onNetEvent(QvNetResEvent* e) override
    {
        std::string data(e->data.constData(), static_cast<size_t>(e->data.size()));
        results.push_back({e->conn, e->netEvent, data});
        if (e->netEvent == QV_NET_EV_READ)
            received += data;
    }
    uint64_t conn() const { return m_conn; }
    int count(int netEvent) const
    {
        int n = 0;
        for (const auto& r : results)
            n += r.netEvent == netEvent;
        return n;
    }
    std::string firstError() const
    {
        for (const auto& r : results)
            if (r.netEvent == QV_NET_EV_ERROR)
                return r.data;
        return {};
    }

    std::vector<Result> results;
    std::string received;
};
