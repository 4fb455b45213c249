#pragma once

// A code-tool host over a real workspace directory, a way to call a tool once and take its single
// answer, and a file size limit that makes writes come up short, for the tests of the file tools.
#include "QvCore/QvFile.h"
#include "binary/qvworker/tool/QvCodeTool.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

class QvFileToolHost : public ICodeToolHost
{
public:
    explicit QvFileToolHost(const std::string& root) { config.zone.rootDir = root; }

    const QvVirtualTerminalConfig* toolTerminalConfig() const override { return &config; }
    bool toolReadFile(const std::string& path, std::string& content, std::string& error) override
    {
        ++reads;
        QvFile file;
        if (refuseReads || !file.open(path, "rb")) {
            error = "宿主读不了: " + path;
            return false;
        }
        const QvByteArray data = file.readAll();
        content.assign(data.constData(), size_t(data.size()));
        return true;
    }

    QvVirtualTerminalConfig config;
    bool refuseReads = false;
    int reads = 0;
};

// Calls the tool with the arguments and returns its one answer.
inline ToolCallResult qvCallTool(QvCodeTool& tool, const Json::Value& args)
{
    QvObject receiver;
    std::vector<ToolCallResult> results;
    connect(&tool.sigResult, &receiver, [&](ToolCallResult result) { results.push_back(result); });
    ToolCall call;
    call.id = "call-1";
    call.name = tool.toolName();
    call.args = args;
    tool.call(call);
    EXPECT_EQ(results.size(), 1u) << "every call is answered exactly once";
    if (results.empty())
        return ToolCallResult();
    EXPECT_EQ(results[0].id, "call-1");
    return results[0];
}

// While it lives, writes beyond `bytes` fail with EFBIG as on a full disk.
class QvFileSizeLimit
{
public:
    explicit QvFileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~QvFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    QvFileSizeLimit(const QvFileSizeLimit&) = delete;
    QvFileSizeLimit& operator=(const QvFileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    void (*m_handler)(int) = nullptr;
};
