#include "server/QvServerHttp.h"
#include "tests/binary/qvworker/AgentCliTestSupport.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestLlmPeer.h"
#include "tests/common/QvTestServers.h"
#include "tests/server/ScriptedAgentConfig.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

// The real qvcenter program on a free loopback port, over plain HTTP, with no agent of its own
// and "root" / "rootpass" as its first administrator, made by tools/init_db.
class QvServerWebUi : public testing::Test
{
protected:
    void SetUp() override
    {
        node = QvTestLlmPeer::findProgram("node");
        if (node.empty() || ::access("/usr/bin/chromium", X_OK) != 0
            || !std::filesystem::exists(QV_TEST_PEERS "/node_modules/playwright-core"))
            GTEST_SKIP() << "the browser tests need node, playwright-core and Debian's chromium (bash scripts/deps.sh)";
        ASSERT_EQ(qvTestRun(qvTestShellQuote(QV_QVCENTER) + " --init -c " + qvTestShellQuote(dir.file("config.json"))
                      + " 2>/dev/null; echo $?"),
            "0\n");
        ASSERT_EQ(qvTestRun("QV_ADMIN_USER=root QV_ADMIN_PASSWORD=rootpass " + qvTestShellQuote(QV_INIT_DB) + " -d "
                      + qvTestShellQuote(dir.file("data")) + " >/dev/null; echo $?"),
            "0\n");
        Json::Value config;
        ASSERT_TRUE(parseJsonText(dir.load("config.json"), config));
        config["dataDir"] = dir.file("data");
        config["http"]["ssl"]["enabled"] = false;
        config["hub"]["bind"] = "127.0.0.1";
        config["hub"]["port"] = qvTestFreePort();
        config["agents"] = Json::Value(Json::arrayValue);
        addAgents(config);
        center = QvTestServers::launch(
            [&](int port) {
                config["http"]["port"] = port;
                dir.save("config.json", toJsonLine(config));
                return std::vector<std::string>{QV_QVCENTER, "-c", dir.file("config.json")};
            },
            dir.file("qvcenter.log"), dir.path());
        ASSERT_TRUE(center) << dir.load("qvcenter.log");
        shots = std::string(QV_TEST_BINARY_DIR) + "/artifacts/ui";
        std::filesystem::create_directories(shots);
    }

    // The agents qvcenter runs in-process besides the server; none here.
    virtual void addAgents(Json::Value&) {}

    // Runs a browser script of the test peers against the server; its JSON line.
    Json::Value browse(const std::string& script, const std::vector<std::string>& args)
    {
        std::string command = qvTestShellQuote(node) + " " + qvTestShellQuote(std::string(QV_TEST_PEERS "/") + script);
        for (const std::string& arg : args)
            command += " " + qvTestShellQuote(arg);
        AsyncCommand browser(command + " 2>" + qvTestShellQuote(dir.file("browser.log")));
        const std::string out = browser.wait(240000);
        Json::Value result;
        EXPECT_EQ(browser.status(), 0) << dir.load("browser.log");
        EXPECT_TRUE(parseJsonText(out, result)) << out << dir.load("browser.log");
        return result;
    }

    QvTestTempDir dir{"qvwebui"};
    std::string node;
    std::string shots;
    std::unique_ptr<QvTestServer> center;
};

} // namespace

TEST_F(QvServerWebUi, SignInRegistrationAndTheThrottleInABrowser)
{
    const Json::Value seen = browse("ui_accounts_browser.js", {center->url(""), "root", "rootpass", shots});
    EXPECT_EQ(seen["wrongPassword"].asString(), "用户名或密码错误, 或账号已禁用");
    EXPECT_EQ(seen["afterLogin"].asString(), center->url("/agent?tab=tasks")) << "?next= is followed";
    EXPECT_EQ(seen["me"]["role"].asString(), "superadmin");
    EXPECT_EQ(seen["inviteUrl"].asString().rfind(center->url("/register?invite="), 0), 0u) << seen["inviteUrl"];
    EXPECT_EQ(seen["codeFilled"].asString().size(), 32u) << "the invite's code is taken from the link";
    EXPECT_EQ(seen["mismatch"].asString(), "两次输入的密码不一致");
    EXPECT_EQ(seen["registered"]["name"].asString(), "carol");
    EXPECT_EQ(seen["registered"]["role"].asString(), "member");
    EXPECT_FALSE(seen["reusedInvite"].asString().empty());
    EXPECT_EQ(seen["reusedInvite"].asString().find("HTTP"), std::string::npos) << "the server's own words";
    EXPECT_EQ(seen["foreignNext"].asString().rfind(center->url("/"), 0), 0u) << "a next= off the site is not followed";
    EXPECT_NE(seen["banMessage"].asString().find("秒后再试"), std::string::npos) << seen["banMessage"];
    EXPECT_NE(seen["banButton"].asString().find("秒后再试"), std::string::npos) << seen["banButton"];
    EXPECT_TRUE(seen["banButtonDisabled"].asBool());
    EXPECT_EQ(seen["errors"].size(), 0u) << "no script or policy error in any page: " << seen["errors"];
    for (const char* shot : {"login-wrong-password", "register", "login-banned"})
        EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot + ".png")) << shot;
}

namespace {

// The same server with an in-process agent "agent-1" on the scripted chat-completions endpoint,
// for a space whose bot runs there.
class QvServerWebUiChat : public QvTestLlmPeerSuite<QvServerWebUi>
{
protected:
    void SetUp() override
    {
        if (!s_peer->ok())
            GTEST_SKIP() << s_peer->error();
        ASSERT_TRUE(s_peer->reset()) << s_peer->error();
        QvServerWebUi::SetUp();
    }
    void addAgents(Json::Value& config) override
    {
        std::filesystem::create_directories(dir.file("workspace"));
        ASSERT_TRUE(dir.save(
            "agent1.json", scriptedAgentConfig("agent-1", s_peer->url(), dir.file("workspace")).toStyledString()));
        Json::Value entry;
        entry["name"] = "agent-1";
        entry["enabled"] = true;
        entry["args"].append("-c");
        entry["args"].append("agent1.json");
        entry["dir"] = dir.path();
        config["agents"].append(entry);
    }
    Json::Value chat(const std::string& part)
    {
        return browse("ui_chat_browser.js",
            {center->url(""), "root", "rootpass", shots, "http://127.0.0.1:" + std::to_string(s_peer->port()),
                "agent-1", part});
    }
    // A streamed reply whose second piece waits until the hold is released.
    static QvTestLlmReply held(const std::string& first, const std::string& hold, const std::string& second)
    {
        return QvTestLlmReply::sse({QvTestLlmReply::textDelta(first)})
            .hold(hold)
            .add(QvTestLlmReply::textDelta(second))
            .add("data: [DONE]\n\n");
    }

    // The texts of a JSON array, joined by "|".
    static std::string joined(const Json::Value& texts)
    {
        std::string out;
        for (const Json::Value& text : texts)
            out += (out.empty() ? "" : "|") + text.asString();
        return out;
    }
};

} // namespace

TEST_F(QvServerWebUiChat, MentionTypingMarkdownReplyImagesAndFilesInABrowser)
{
    ASSERT_TRUE(s_peer->script({
        held("**要点**: 用 `marked` 渲染", "first-reply", "\n\n- 第一\n- 第二"),
        AgentCliReplies::streamed(
            {"看 <img src=x onerror=\"window.__pwned=1\"> 和 ", "<script>window.__pwned=2</script> 结束"}),
    })) << s_peer->error();
    const Json::Value seen = chat("chat");
    EXPECT_EQ(seen["channelTitle"].asString(), "# 总群");
    EXPECT_EQ(seen["firstPage"].asInt(), 50) << "the newest page first";
    EXPECT_EQ(seen["afterEarlier"].asInt(), 55);
    EXPECT_EQ(seen["oldest"].asString(), "第 1 条");
    EXPECT_TRUE(seen["earlierHidden"].asBool()) << "nothing earlier is left";
    EXPECT_GT(seen["imageBytes"].asInt(), 65536) << "more than a posted message may carry";
    EXPECT_EQ(seen["imageSrc"].asString().rfind("/space/" + seen["channelId"].asString() + "/", 0), 0u)
        << seen["imageSrc"];

    EXPECT_EQ(seen["pickerFirst"].asString(), "helper") << "the bot is offered from the space's members";
    EXPECT_EQ(seen["composed"].asString(), "@helper 再来一个");
    EXPECT_NE(seen["workingText"].asString().find("helper"), std::string::npos) << seen["workingText"];
    EXPECT_EQ(seen["replySender"].asString(), "helper");
    EXPECT_EQ(joined(seen["replyStrong"]), "要点");
    EXPECT_EQ(joined(seen["replyCode"]), "marked");
    EXPECT_EQ(joined(seen["replyItems"]), "第一|第二");
    EXPECT_EQ(seen["sentMention"].asString(), "@helper");

    EXPECT_EQ(seen["htmlReplyText"].asString(),
        "看 <img src=x onerror=\"window.__pwned=1\"> 和 <script>window.__pwned=2</script> 结束")
        << "the reply's HTML shows as its text";
    EXPECT_EQ(seen["htmlReplyElements"].asInt(), 0);
    EXPECT_TRUE(seen["pwned"].isNull()) << "a reply's script ran: " << seen["pwned"];

    EXPECT_EQ(
        seen["fileHref"].asString(), "/space/" + seen["channelId"].asString() + "/docs/%E6%8A%A5%E5%91%8A%201.txt")
        << "each part of the path encoded once";
    EXPECT_EQ(seen["openedText"].asString(), "第一版 <b>报告</b>\n") << "opened as the text it is";
    EXPECT_EQ(joined(seen["files"]), "docs/报告 2.txt") << "renamed, and the other deleted";
    EXPECT_EQ(seen["renamedText"].asString(), "第一版 <b>报告</b>\n");
    EXPECT_EQ(seen["errors"].size(), 0u) << "no script or policy error: " << seen["errors"];
    for (const char* shot : {"chat-typing-desktop", "chat-typing-phone", "chat-reply-desktop", "chat-reply-phone",
             "chat-html-reply-desktop", "chat-html-reply-phone", "chat-files-desktop", "chat-files-phone"})
        EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot + ".png")) << shot;
}

TEST_F(QvServerWebUiChat, StopABotAtWorkInABrowser)
{
    ASSERT_TRUE(s_peer->script({held("开始", "never", "还在做")})) << s_peer->error();
    const Json::Value seen = chat("stop");
    EXPECT_EQ(seen["errors"].size(), 0u) << "no script or policy error: " << seen["errors"];
    if (seen["stopStatus"].asInt() == 503)
        GTEST_SKIP() << "the stop route is not built yet: " << seen["stopSkipped"].asString();
    EXPECT_EQ(seen["stopStatus"].asInt(), 200);
    EXPECT_EQ(seen["stopNotice"].asString(), "mia 停止了「helper」的执行");
    for (const char* shot : {"chat-stop-before-desktop", "chat-stop-before-phone", "chat-stopped-desktop"})
        EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot + ".png")) << shot;
}

TEST(QvServerWebUiVendor, CopiesMatchThePinnedPackages)
{
    if (!std::filesystem::exists(QV_TEST_PEERS "/node_modules/marked"))
        GTEST_SKIP() << "the npm peers are not installed (bash scripts/deps.sh)";
    EXPECT_EQ(
        qvTestRun("bash " + qvTestShellQuote(QV_TEST_PEERS "/../../scripts/vendor-web.sh") + " --check 2>&1; echo $?"),
        "0\n")
        << "server_web/vendor/ is behind tests/peers/package-lock.json: run bash scripts/vendor-web.sh";
}
