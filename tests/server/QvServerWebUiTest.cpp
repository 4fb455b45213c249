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
        config["logFile"] = dir.file("logs"); // its own log folder, shown when a browser run fails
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
        EXPECT_EQ(browser.status(), 0) << dir.load("browser.log") << "\n--- Server.log:\n"
                                       << dir.load("logs/Server.log") << "\n--- Agent.log:\n"
                                       << dir.load("logs/Agent.log");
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
    EXPECT_EQ(seen["foreignNext"].size(), 5u);
    for (const Json::Value& tried : seen["foreignNext"])
        EXPECT_EQ(tried["landed"].asString(), center->url("/"))
            << "a next= off the site is not followed: " << tried["next"];
    EXPECT_NE(seen["banMessage"].asString().find("秒后再试"), std::string::npos) << seen["banMessage"];
    EXPECT_NE(seen["banButton"].asString().find("秒后再试"), std::string::npos) << seen["banButton"];
    EXPECT_TRUE(seen["banButtonDisabled"].asBool());
    EXPECT_EQ(seen["errors"].size(), 0u) << "no script or policy error in any page: " << seen["errors"];
    for (const char* shot : {"login-wrong-password", "register", "login-banned"})
        EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot + ".png")) << shot;
}

namespace {

// The same server running the managed agent "agent-1" in process, on the scripted
// chat-completions endpoint.
class QvServerWebUiAgent : public QvTestLlmPeerSuite<QvServerWebUi>
{
protected:
    void SetUp() override
    {
        if (!s_peer->ok())
            GTEST_SKIP() << s_peer->error();
        ASSERT_TRUE(s_peer->reset()) << s_peer->error();
        QvServerWebUi::SetUp();
    }
    virtual Json::Value agentConfig() { return scriptedAgentConfig("agent-1", s_peer->url(), dir.file("workspace")); }
    void addAgents(Json::Value& config) override
    {
        std::filesystem::create_directories(dir.file("workspace"));
        ASSERT_TRUE(dir.save("agent1.json", agentConfig().toStyledString()));
        Json::Value entry;
        entry["name"] = "agent-1";
        entry["enabled"] = true;
        entry["args"].append("-c");
        entry["args"].append("agent1.json");
        entry["dir"] = dir.path();
        config["agents"].append(entry);
    }
};

// For a space whose bot runs on agent-1.
class QvServerWebUiChat : public QvServerWebUiAgent
{
protected:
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

// The console and management pages, with a file in the agent's workspace.
class QvServerWebUiConsole : public QvServerWebUiAgent
{
protected:
    Json::Value agentConfig() override
    {
        Json::Value agent = QvServerWebUiAgent::agentConfig();
        agent["terminal"].removeMember("allowFileTools");
        return agent;
    }
    void addAgents(Json::Value& config) override
    {
        QvServerWebUiAgent::addAgents(config);
        ASSERT_TRUE(dir.save("workspace/note.txt", "工作区里的笔记"));
    }

    // A streamed answer whose second half the model holds back, so that a page shows the first
    // half while the task still runs.
    static QvTestLlmReply heldBack()
    {
        QvTestLlmReply reply;
        reply.add(QvTestLlmReply::textDelta("第一段, "));
        reply.pause(8000);
        reply.add(QvTestLlmReply::textDelta("第二段"));
        reply.add("data: [DONE]\n\n");
        return reply;
    }

    // One part of the console browser script; every part's pages fit a phone's width, raise no
    // script or policy error and leave their screenshots.
    Json::Value browsePart(const std::string& part, const std::vector<std::string>& screenshots)
    {
        const Json::Value seen = browse("ui_console_browser.js", {part, center->url(""), "root", "rootpass", shots});
        EXPECT_EQ(seen["narrow"].size(), 2u);
        for (const std::string& name : seen["narrow"].getMemberNames())
            EXPECT_LE(seen["narrow"][name].asInt(), 0) << name << " is wider than the phone";
        for (const std::string& name : seen["stray"].getMemberNames())
            EXPECT_EQ(seen["stray"][name].size(), 0u) << name << ": " << toJsonLine(seen["stray"][name]);
        EXPECT_EQ(seen["errors"].size(), 0u) << "no script or policy error in any page: " << seen["errors"];
        for (const std::string& shot : screenshots)
            EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot + ".png")) << shot;
        return seen;
    }
};

// [[a, b], [c, d]] as "a b, c d".
std::string pairs(const Json::Value& list)
{
    std::string out;
    for (const Json::Value& pair : list)
        out += (out.empty() ? "" : ", ") + pair[0].asString() + " " + pair[1].asString();
    return out;
}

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

TEST_F(QvServerWebUiConsole, AgentsTasksAndFilesInTheConsoleAndOnAPhone)
{
    ASSERT_TRUE(s_peer->script({heldBack(), heldBack()})) << s_peer->error();
    const Json::Value seen = browsePart("console",
        {"console-agents", "console-task", "console-files", "console-agent-stopped", "phone-console",
            "phone-console-tasks", "mobile-agents", "mobile-task"});
    EXPECT_NE(seen["header"].asString().find("root (superadmin)"), std::string::npos) << seen["header"];
    EXPECT_EQ(seen["stream"].asString(), "实时连接: 已连接");
    EXPECT_NE(seen["detail"].asString().find("在线"), std::string::npos) << seen["detail"];

    // The console's task: the first half was on the page while the task ran, then the whole answer.
    for (const char* name : {"task", "mobileTask"}) {
        const Json::Value& task = seen[name];
        EXPECT_NE(task["live"]["events"].asString().find("第一段"), std::string::npos) << name;
        EXPECT_EQ(task["live"]["events"].asString().find("第二段"), std::string::npos) << name << ": not live";
        EXPECT_EQ(task["live"]["state"].asString(), "TASK_STATE_WORKING") << name;
        EXPECT_EQ(task["state"].asString(), "TASK_STATE_COMPLETED") << name;
        EXPECT_EQ(task["row"].asString(), "TASK_STATE_COMPLETED") << name << ": the list follows the page events";
        EXPECT_NE(task["events"].asString().find("第一段, 第二段"), std::string::npos) << task["events"];
        EXPECT_EQ(task["result"].asString(), "第一段, 第二段");
    }
    ASSERT_EQ(s_peer->requests().size(), 2u);
    EXPECT_EQ(seen["afterDelete"].asInt(), 404) << "the deleted task is gone from the server";

    EXPECT_EQ(seen["fsPath"].asString(), "agent-1: " + dir.file("workspace"));
    EXPECT_EQ(seen["fsView"].asString(), "工作区里的笔记");

    EXPECT_EQ(seen["stopped"]["state"].asString(), "stopped");
    EXPECT_FALSE(seen["stopped"]["online"].asBool());
    EXPECT_EQ(seen["stopped"]["message"].asString(), "agent-1: 已停止");
    EXPECT_TRUE(seen["stopped"]["startEnabled"].asBool());
    EXPECT_EQ(seen["started"]["state"].asString(), "running");
    EXPECT_TRUE(seen["started"]["online"].asBool());
    EXPECT_EQ(seen["started"]["message"].asString(), "agent-1: 已启动");
    EXPECT_EQ(seen["logs"].asString().find("读取失败"), std::string::npos) << seen["logs"];

    EXPECT_EQ(seen["mobileLayout"].asString(), "mobile") << "the phone's browser gets the mobile page";
    EXPECT_LE(seen["mobileOverflow"].asInt(), 0);
    EXPECT_LE(seen["mobileTaskOverflow"].asInt(), 0);
}

TEST_F(QvServerWebUiConsole, InvitesUsersBotsAndSpacesInTheManagementPage)
{
    const Json::Value seen = browsePart("manage",
        {"manage-invites", "manage-users", "manage-bots", "manage-spaces", "member-chat", "manage-health",
            "phone-manage", "phone-manage-spaces"});
    // The invite, its use, the new member in a space with a bot, seen by the member.
    EXPECT_EQ(seen["inviteUrl"].asString().rfind(center->url("/register?invite="), 0), 0u) << seen["inviteUrl"];
    EXPECT_NE(seen["inviteUsed"].asString().find("已使用"), std::string::npos) << seen["inviteUsed"];
    EXPECT_NE(seen["userRow"].asString().find("成员"), std::string::npos) << seen["userRow"];
    EXPECT_NE(seen["userRow"].asString().find("重置密码"), std::string::npos) << seen["userRow"];
    EXPECT_EQ(seen["adminRow"].asString().find("重置密码"), std::string::npos) << "no actions on oneself";
    EXPECT_NE(seen["resetMessage"].asString().find("erin 的新密码: "), std::string::npos) << seen["resetMessage"];
    EXPECT_EQ(seen["oldSession"].asInt(), 401) << "a reset ends the user's sessions";
    EXPECT_EQ(seen["newLogin"].asInt(), 200) << "the password shown is the one set";
    EXPECT_NE(seen["botRow"].asString().find("agent-1"), std::string::npos) << seen["botRow"];
    EXPECT_EQ(pairs(seen["members"]), "root user, erin user, 小助手 bot");
    EXPECT_NE(seen["spaceRow"].asString().find("3"), std::string::npos) << seen["spaceRow"];
    EXPECT_EQ(seen["markupName"]["row"].asString(), "<img src=x>组");
    EXPECT_EQ(seen["markupName"]["title"].asString(), "<img src=x>组");
    EXPECT_EQ(seen["markupName"]["images"].asInt(), 0);
    ASSERT_EQ(seen["memberPage"]["spaces"].size(), 1u) << toJsonLine(seen["memberPage"]);
    EXPECT_EQ(seen["memberPage"]["spaces"][0].asString(), "研发组");
    ASSERT_EQ(seen["memberPage"]["channels"].size(), 1u) << toJsonLine(seen["memberPage"]);
    EXPECT_EQ(seen["memberPage"]["channels"][0].asString(), "#总群");
    EXPECT_EQ(pairs(seen["memberPage"]["members"]), "bot 小助手, user root, user erin");
    EXPECT_EQ(seen["upload"]["status"].asInt(), 200) << seen["upload"]["body"];
    EXPECT_GE(seen["previewHeight"].asDouble(), 640) << "the frame takes the height its page reports";
    EXPECT_EQ(seen["health"]["message"].asString(), "");
    EXPECT_EQ(seen["health"]["table"].asString(), "所有 bot 都正常") << "no bot has failed";
}
