#pragma once

// The page server of tests/peers/web_pages.py, started once per program, and a fixture that hands a
// web tool an HTTP client and collects its answers.
#include "QvNet/QvNetworkAccessManager.h"
#include "tests/binary/qvworker/tool/QvToolProbe.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestServers.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

class WebPages
{
public:
    static WebPages& instance()
    {
        static WebPages pages;
        return pages;
    }
    bool running() const { return m_server != nullptr; }
    std::string url(const std::string& path) const { return m_server->url(path); }
    int port() const { return m_server->port(); }
    // Request targets the server saw, in order, with their headers (the server's own messages go
    // to another file, so every line here is one request).
    std::vector<Json::Value> requests() const
    {
        std::vector<Json::Value> out;
        std::istringstream lines(qvTestReadFile(m_log));
        for (std::string line; std::getline(lines, line);) {
            Json::Value value;
            if (Json::Reader().parse(line, value) && value.isObject())
                out.push_back(value);
            else if (!line.empty())
                ADD_FAILURE() << "not a request line: " << line;
        }
        return out;
    }
    // What the server printed itself (tracebacks).
    std::string serverOutput() const { return qvTestReadFile(m_out); }
    bool sawTargetContaining(const std::string& part) const
    {
        for (const Json::Value& request : requests())
            if (request["target"].asString().find(part) != std::string::npos)
                return true;
        return false;
    }

private:
    WebPages()
        : m_log(m_dir.file("web_pages.log")),
          m_out(m_dir.file("web_pages.out")),
          m_server(QvTestServers::python({std::string(QV_TEST_PEERS) + "/web_pages.py", "--log", m_log}, m_out))
    {}

    QvTestTempDir m_dir{"webpages"};
    std::string m_log;
    std::string m_out;
    std::unique_ptr<QvTestServer> m_server;
};

template <class Tool>
class WebToolTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pages.running());
        tool.setNetworkAccessManager(&net);
        tool.setAllowPrivateTargets(true);
    }

    std::string json(const std::string& key, const std::string& value)
    {
        Json::Value args;
        args[key] = value;
        return Json::FastWriter().write(args);
    }

    // The one answer of a call that finishes later.
    ToolCallResult answer(const std::string& arguments, const std::string& id = "call-1")
    {
        const size_t before = probe.results.size();
        probe.start(arguments, id);
        if (!pumpUntil([&] { return probe.results.size() > before; }, 60000))
            return ToolCallResult(id, false, "no answer");
        EXPECT_EQ(probe.results.size(), before + 1);
        return probe.results.back();
    }

    WebPages& pages = WebPages::instance();
    QvNetworkAccessManager net;
    Tool tool;
    QvToolProbe probe{tool};
};
