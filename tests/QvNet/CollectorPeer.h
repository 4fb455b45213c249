#pragma once

// The collector of tests/peers (crash_collector.py) on loopback: answers each POST as `answers`
// says and logs it as one JSON line.
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestServers.h"
#include "tests/common/QvTestTempDir.h"

#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

class CollectorPeer
{
public:
    explicit CollectorPeer(const std::string& answers, const std::string& path = "/crash")
        : m_path(path),
          m_server(QvTestServers::python(
              {std::string(QV_TEST_PEERS) + "/crash_collector.py", answers}, m_dir.file("collector.log")))
    {}

    bool running() const { return m_server != nullptr; }
    std::string url() const { return m_server->url(m_path); }

    // The requests received so far, one JSON object each ({"n", "method", "path", "contentType",
    // "body"}). The log also holds the collector's errors (a client that hangs up before its answer
    // was written makes Python print a trace), whose lines a lenient reader would take for values.
    std::vector<Json::Value> requests() const
    {
        std::vector<Json::Value> out;
        std::istringstream lines(log());
        std::string line;
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        while (std::getline(lines, line)) {
            Json::Value value;
            std::istringstream in(line);
            if (Json::parseFromStream(builder, in, &value, nullptr) && value.isObject() && value.isMember("n"))
                out.push_back(value);
        }
        return out;
    }

    // The collector's whole log, for a failure's message.
    std::string log() const { return m_dir.load("collector.log"); }

    bool waitForRequests(size_t count) const
    {
        return pumpUntil([&] { return requests().size() >= count; }, 30000);
    }

private:
    QvTestTempDir m_dir;
    std::string m_path;
    std::unique_ptr<QvTestServer> m_server;
};
