#pragma once

// The packets a fake peer received, in arrival order with their connection, and lookups of them
// by packet class.
#include "QvNet/QvNetPack.h"
#include "tests/common/QvTestLoop.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

struct QvTestPacketLog
{
    std::vector<std::pair<uint64_t, std::shared_ptr<QvNetPack>>> packets;

    template <typename Pack>
    std::vector<Pack*> all() const
    {
        std::vector<Pack*> found;
        for (const auto& entry : packets)
            if (auto* p = dynamic_cast<Pack*>(entry.second.get()))
                found.push_back(p);
        return found;
    }
    // The n-th packet of that class (from 1), waiting for it.
    template <typename Pack>
    Pack* wait(size_t n = 1, int ms = 30000)
    {
        pumpUntil([&] { return all<Pack>().size() >= n; }, ms);
        std::vector<Pack*> found = all<Pack>();
        return found.size() >= n ? found[n - 1] : nullptr;
    }
};
