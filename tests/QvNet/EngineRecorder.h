#pragma once
// Event recording for tests that drive the network engine directly.

#include "QvNet/engine/QvNetEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Records every event but POLL of the connections it handles; collects received bytes.
struct Recorder
{
    struct Event
    {
        uint64_t id;
        int ev;
        std::string data;
    };
    std::vector<Event> events;
    std::map<uint64_t, std::string> received;
    bool keepRecv = false;
    std::function<void(QvNetConn*, int)> hook;

    static void handler(QvNetConn* c, int ev, void* evData)
    {
        auto* r = static_cast<Recorder*>(c->fnData);
        std::string data;
        if (ev == QVENG_EV_ERROR)
            data = static_cast<const char*>(evData);
        if (ev == QVENG_EV_READ && !r->keepRecv) {
            r->received[c->id].append(c->recv.constData(), static_cast<size_t>(c->recv.size()));
            c->recv.clear();
        }
        if (ev != QVENG_EV_POLL)
            r->events.push_back({c->id, ev, data});
        if (r->hook)
            r->hook(c, ev);
    }

    int count(uint64_t id, int ev) const
    {
        int n = 0;
        for (const auto& e : events)
            n += e.id == id && e.ev == ev;
        return n;
    }
    bool closed(uint64_t id) const { return count(id, QVENG_EV_CLOSE) > 0; }
    std::string firstError(uint64_t id) const
    {
        for (const auto& e : events)
            if (e.id == id && e.ev == QVENG_EV_ERROR)
                return e.data;
        return {};
    }
    // The first connection other than these that was accepted.
    uint64_t accepted() const
    {
        for (const auto& e : events)
            if (e.ev == QVENG_EV_ACCEPT)
                return e.id;
        return 0;
    }
    // OPEN first, CLOSE last and once, EOF at most once.
    void expectLifecycle(uint64_t id) const
    {
        std::vector<int> seq;
        for (const auto& e : events)
            if (e.id == id)
                seq.push_back(e.ev);
        ASSERT_FALSE(seq.empty());
        EXPECT_EQ(seq.front(), QVENG_EV_OPEN);
        EXPECT_EQ(seq.back(), QVENG_EV_CLOSE);
        EXPECT_EQ(count(id, QVENG_EV_CLOSE), 1);
        EXPECT_LE(count(id, QVENG_EV_EOF), 1);
    }
};

inline bool pollUntil(QvNetEngine& e, const std::function<bool()>& done, int ms = 30000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        e.poll(20);
    }
    return true;
}

inline std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }
