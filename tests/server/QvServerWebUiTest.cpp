/*
 * Drives the real qvcenter program through Chromium and checks what the pages did. A node script
 * from the test peers plays the user and prints one JSON line, which browse() parses and the test
 * compares with exact texts, counts and HTTP statuses. The base SetUp writes the configuration,
 * lets addAgents() extend it and then launches the server, so derived fixtures change the agent
 * through virtual hooks and start nothing themselves. Where a model is needed, its replies are
 * queued on s_peer before the browser starts, because the test thread then waits for the script to
 * end. Screenshots go to a folder of the build tree that the fixtures share.
 */
#include "server/QvServerHttp.h"
#include "tests/binary/qvworker/AgentCliTestSupport.h"
#include "tests/binary/qvworker/QvWorkerChild.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestLlmPeer.h"
#include "tests/common/QvTestServers.h"
#include "tests/server/ScriptedAgentConfig.h"
#include "tests/server/ServerTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace {

// The real qvcenter program on a free loopback port, over plain HTTP, with no agent of its own
// and "root" / "rootpass" as its first administrator, made by tools/init_db.
class QvServerWebUi : public testing::Test
{
protected:
    // Works in a fixed order: check the tools, let --init write config.json, create the
    // administrator in the data folder, edit the configuration, launch. A skip or a failed ASSERT
    // here returns early, and gtest then does not run the test body, so the bodies can use center
    // without a check.
    void SetUp() override
    {
        // The tools are looked for before the first program runs, so a machine without a browser
        // reports a skip and not a failure.
        node = QvTestLlmPeer::findProgram("node");
        if (node.empty() || ::access("/usr/bin/chromium", X_OK) != 0
            || !std::filesystem::exists(QV_TEST_PEERS "/node_modules/playwright-core"))
            GTEST_SKIP() << "the browser tests need node, playwright-core and Debian's chromium (bash scripts/deps.sh)";
        // The shell prints the exit status after the program's own output. Comparing the whole
        // text with "0\n" therefore asks for two things: status 0 and nothing on standard output.
        // Standard error is dropped so that it cannot disturb the comparison.
        ASSERT_EQ(qvTestRun(qvTestShellQuote(QV_QVCENTER) + " --init -c " + qvTestShellQuote(dir.file("config.json"))
                      + " 2>/dev/null; echo $?"),
            "0\n");
        // The account goes into dir's "data" folder, the same one that dataDir names below; with
        // two different folders the server would not find root. The name and password travel in
        // the environment, and standard output is discarded, so what is compared is the exit
        // status.
        ASSERT_EQ(qvTestRun("QV_ADMIN_USER=root QV_ADMIN_PASSWORD=rootpass " + qvTestShellQuote(QV_INIT_DB) + " -d "
                      + qvTestShellQuote(dir.file("data")) + " >/dev/null; echo $?"),
            "0\n");
        Json::Value config;
        ASSERT_TRUE(parseJsonText(dir.load("config.json"), config));
        config["dataDir"] = dir.file("data");
        config["logFile"] = dir.file("logs"); // its own log folder, shown when a browser run fails
        config["http"]["ssl"]["enabled"] = false;
        config["hub"]["bind"] = "127.0.0.1";
        // The hub's port is chosen here, while the HTTP port comes from launch(). Both end up in
        // config.json, where the worker test reads the hub's port back.
        config["hub"]["port"] = qvTestFreePort();
        config["agents"] = Json::Value(Json::arrayValue);
        // Must stay between the base settings and launch(): the hook appends to the "agents" array
        // set one line above, and the callback below writes the configuration to disk.
        addAgents(config);
        // The callback gets a port, stores it in the captured configuration, saves the file and
        // returns the command line. Running it again with another port simply overwrites both, so
        // the file on disk matches the port of the latest command.
        center = QvTestServers::launch(
            [&](int port) {
                config["http"]["port"] = port;
                dir.save("config.json", toJsonLine(config));
                return std::vector<std::string>{QV_QVCENTER, "-c", dir.file("config.json")};
            },
            dir.file("qvcenter.log"), dir.path());
        ASSERT_TRUE(center) << dir.load("qvcenter.log");
        // The pictures lie outside the temporary folder, in the build tree, where they can be
        // looked at after the run. The folder must exist before a script is given its path.
        shots = std::string(QV_TEST_BINARY_DIR) + "/artifacts/ui";
        std::filesystem::create_directories(shots);
    }

    // The agents qvcenter runs in-process besides the server; none here.
    virtual void addAgents(Json::Value&) {}

    // Runs a browser script of the test peers against the server; its JSON line.
    Json::Value browse(const std::string& script, const std::vector<std::string>& args)
    {
        // Each argument is quoted for the shell on its own, so URLs with "?" or "&" and paths with
        // spaces arrive as one word. Standard error goes to browser.log, which keeps standard
        // output to the JSON line alone.
        std::string command = qvTestShellQuote(node) + " " + qvTestShellQuote(std::string(QV_TEST_PEERS "/") + script);
        for (const std::string& arg : args)
            command += " " + qvTestShellQuote(arg);
        AsyncCommand browser(command + " 2>" + qvTestShellQuote(dir.file("browser.log")));
        const std::string out = browser.wait(240000);
        Json::Value result;
        // EXPECT is used because gtest's ASSERT macros need a function returning void. After a
        // failure the caller still gets a value: if the output did not parse, members read from it
        // are null and give "", 0 or false. The logs of the browser, the server and the agent are
        // printed here, as they lie in the temporary folder.
        EXPECT_EQ(browser.status(), 0) << dir.load("browser.log") << "\n--- Server.log:\n"
                                       << dir.load("logs/Server.log") << "\n--- Agent.log:\n"
                                       << dir.load("logs/Agent.log");
        EXPECT_TRUE(parseJsonText(out, result)) << out << dir.load("browser.log");
        return result;
    }

    // Members are destroyed in reverse order of declaration, so center goes before dir. Keep that
    // order: the server's data, logs and configuration lie in this folder while it runs.
    QvTestTempDir dir{"qvwebui"};
    std::string node;
    std::string shots;
    std::unique_ptr<QvTestServer> center;
};

// The texts of a JSON array, joined by "|".
std::string joined(const Json::Value& texts)
{
    // The separator is added once out holds text, so ["a", "b"] gives "a|b" and an empty array or
    // a null gives "". A leading empty text leaves no trace: ["", "a"] gives "a".
    std::string out;
    for (const Json::Value& text : texts)
        out += (out.empty() ? "" : "|") + text.asString();
    return out;
}

// [[a, b], [c, d]] as "a b, c d".
std::string pairs(const Json::Value& list)
{
    // Reads the first two elements of each inner array, so [["控制台", "/agent"], ["管理", "/manage"]]
    // becomes "控制台 /agent, 管理 /manage". An empty list gives "", which the tests use to say that
    // there are no links.
    std::string out;
    for (const Json::Value& pair : list)
        out += (out.empty() ? "" : ", ") + pair[0].asString() + " " + pair[1].asString();
    return out;
}

} // namespace

// One browser run covers the whole story, so the checks follow it in order: a wrong password, the
// login, an invite and its registration, a second use of that invite, foreign next= targets, and
// the throttle after repeated failures.
TEST_F(QvServerWebUi, SignInRegistrationAndTheThrottleInABrowser)
{
    const Json::Value seen = browse("ui_accounts_browser.js", {center->url(""), "root", "rootpass", shots});
    EXPECT_EQ(seen["wrongPassword"].asString(), "用户名或密码错误, 或账号已禁用");
    EXPECT_EQ(seen["afterLogin"].asString(), center->url("/agent?tab=tasks")) << "?next= is followed";
    EXPECT_EQ(seen["me"]["role"].asString(), "superadmin");
    // rfind() with position 0 can match at index 0 alone, so a result of 0 means "starts with".
    // The same idiom is used below wherever the rest of a text varies, here the invite's code.
    EXPECT_EQ(seen["inviteUrl"].asString().rfind(center->url("/register?invite="), 0), 0u) << seen["inviteUrl"];
    EXPECT_EQ(seen["codeFilled"].asString().size(), 32u) << "the invite's code is taken from the link";
    EXPECT_EQ(seen["mismatch"].asString(), "两次输入的密码不一致");
    EXPECT_EQ(seen["registered"]["name"].asString(), "carol");
    EXPECT_EQ(seen["registered"]["role"].asString(), "member");
    // The message has to be there and must not contain "HTTP": the page should show the reason the
    // server gave, and not a bare status line.
    EXPECT_FALSE(seen["reusedInvite"].asString().empty());
    EXPECT_EQ(seen["reusedInvite"].asString().find("HTTP"), std::string::npos) << "the server's own words";
    // The count comes first because the loop below would pass over an empty list without checking
    // anything.
    EXPECT_EQ(seen["foreignNext"].size(), 5u);
    for (const Json::Value& tried : seen["foreignNext"])
        EXPECT_EQ(tried["landed"].asString(), center->url("/"))
            << "a next= off the site is not followed: " << tried["next"];
    // Searched as a part of the text, since the number of seconds in front of it changes while the
    // countdown runs.
    EXPECT_NE(seen["banMessage"].asString().find("秒后再试"), std::string::npos) << seen["banMessage"];
    EXPECT_NE(seen["banButton"].asString().find("秒后再试"), std::string::npos) << seen["banButton"];
    EXPECT_TRUE(seen["banButtonDisabled"].asBool());
    EXPECT_NE(seen["banAfterReload"].asString().find("秒后再试"), std::string::npos) << "kept over a reload";
    EXPECT_EQ(seen["errors"].size(), 0u) << "no script or policy error in any page: " << seen["errors"];
    for (const char* shot : {"login-wrong-password", "register", "login-banned"})
        EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot + ".png")) << shot;
}

// Starts as the administrator and then looks at the pages as a member. The password part follows
// one change through: a mismatch, a wrong old password, the success, then a login with the old
// password and one with the new.
TEST_F(QvServerWebUi, TheFirstPageLeadsToTheConsoleAndEveryoneSetsTheirPassword)
{
    const Json::Value seen = browse("ui_first_steps_browser.js", {center->url(""), "root", "rootpass", shots});
    EXPECT_EQ(seen["errors"].size(), 0u) << "no script or policy error in any page: " << seen["errors"];
    // The console and the management page share the same three links. The chat page's header is
    // compared separately, as it leaves out the link to the chat itself.
    const std::string all = "控制台 /agent, 管理 /manage, 群聊 /chat";
    EXPECT_EQ(pairs(seen["chatHeader"]), "控制台 /agent, 管理 /manage");
    EXPECT_EQ(pairs(seen["consoleHeader"]), all);
    EXPECT_EQ(pairs(seen["manageHeader"]), all);
    // The roles of the tab bar and its children in document order: one "tablist" followed by three
    // tabs here, and by six on the management page.
    EXPECT_EQ(joined(seen["consoleTabs"]), "tablist|tab|tab|tab");
    EXPECT_EQ(joined(seen["manageTabs"]), "tablist|tab|tab|tab|tab|tab|tab");
    EXPECT_EQ(pairs(seen["firstSteps"]),
        "管理 → 空间 /manage?tab=spaces, 管理 → Bot /manage?tab=bots, 邀请 /manage?tab=invites, 控制台 /agent");
    EXPECT_FALSE(seen["memberText"].asBool()) << "an administrator is not told to ask an administrator";
    EXPECT_EQ(toJsonLine(seen["favicon"]), R"([200,"image/svg+xml"])");
    EXPECT_EQ(pairs(seen["memberHeader"]), "") << "a member gets no administration links";
    EXPECT_EQ(seen["mismatch"].asString(), "两次输入的密码不一致");
    EXPECT_EQ(seen["wrongOld"].asString(), "旧密码不正确");
    EXPECT_NE(seen["changed"].asString().find("密码已修改"), std::string::npos) << seen["changed"];
    EXPECT_EQ(seen["stillSignedIn"].asInt(), 200) << "the browser that changed it keeps its session";
    // The old password gets the same words as an unknown login in the test above, so the answer
    // does not tell that the password was once valid.
    EXPECT_EQ(seen["oldRefused"].asString(), "用户名或密码错误, 或账号已禁用");
    EXPECT_EQ(seen["newLanded"].asString(), center->url("/"));
    EXPECT_TRUE(seen["phone"]["steps"].asBool()) << "the way to a space shows on a phone too";
    // These figures say how far a page reaches beyond the phone's width, so zero or less means
    // that it fits without scrolling sideways.
    for (const char* name : {"chat", "passwordDialog"})
        EXPECT_LE(seen["phone"][name].asInt(), 0) << name;
    EXPECT_LE(seen["changedPhone"].asInt(), 0);
    for (const char* shot :
        {"first-chat-desktop", "first-chat-phone", "password-dialog-phone", "password-changed-phone"})
        EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot + ".png")) << shot;
}

// The README's steps for a worker on another machine, followed in a fresh folder: the program and
// its library copied there, --init, a model and the loopback hub filled in, --check, a start from
// that folder. The console shows the worker online, named by its "agentName".
TEST_F(QvServerWebUi, AWorkerSetUpByTheReadmeStepsShowsOnlineInTheConsole)
{
    // A temporary folder of its own plays the other machine. It shares nothing with the server's
    // folder, so the worker has to get the hub's address and token through its own configuration,
    // as set below.
    QvTestTempDir machine("qvwsteps");
    const std::filesystem::path built(QV_QVWORKER);
    std::filesystem::copy_file(built, machine.file("qvworker"));
    std::filesystem::copy_file(built.parent_path() / "libQvFramework.so", machine.file("libQvFramework.so"));
    // The command ends in a blank so that an option can be appended. The cd makes the worker start
    // in its own folder, where --init leaves the config.json that is read below.
    const std::string here = "cd " + qvTestShellQuote(machine.path()) + " && ./qvworker ";
    ASSERT_EQ(qvTestRun(here + "--init 2>/dev/null; echo $?"), "0\n");
    // Read after launch, when the file holds the final settings. The test sets no hub token
    // itself, so the one in the server's generated file is copied to the worker, and both sides
    // then hold the same value.
    Json::Value serverConfig;
    ASSERT_TRUE(parseJsonText(dir.load("config.json"), serverConfig));
    Json::Value worker;
    ASSERT_TRUE(parseJsonText(machine.load("config.json"), worker));
    worker["agentName"] = "w-steps";
    Json::Value model;
    model["name"] = "m";
    // The test starts no model server for this URL. The entry matters for its name, "m", which the
    // console shows in the worker's second cell.
    model["url"] = "http://127.0.0.1:9/v1/chat/completions";
    model["contextWindow"] = 8000;
    worker["llm"]["models"].append(model);
    worker["server"]["host"] = "127.0.0.1";
    worker["server"]["port"] = serverConfig["hub"]["port"];
    worker["server"]["token"] = serverConfig["hub"]["token"];
    ASSERT_TRUE(machine.save("config.json", worker.toStyledString()));
    const std::string checked = qvTestRun(here + "--check 2>&1; echo $?");
    // Takes the last line, the exit status. The search starts at size - 2 to step over the final
    // line break: in "ok\n0\n" it starts at index 3, finds the break at index 2, and the text from
    // index 3 is "0\n". Without an earlier break, npos + 1 wraps to 0 and the whole output is
    // compared.
    EXPECT_EQ(checked.substr(checked.rfind('\n', checked.size() - 2) + 1), "0\n") << checked;
    // The worker's configuration leaves the workspace empty, so the report must name the folder
    // beside the program and say why. That the folder really exists is checked at the end, after
    // the worker has run.
    EXPECT_NE(checked.find("  工作区    " + machine.file("workspace") + "  (配置为空, 取程序旁的 workspace 目录)"),
        std::string::npos)
        << checked;

    QvWorkerChild running;
    // Started after --check has passed, so a configuration error shows up there with its report
    // and not as a worker that never appears in the console. Its output goes to console.txt for
    // the failure messages.
    ASSERT_TRUE(running.start(machine.file("qvworker").c_str(), machine.path(), "", machine.file("console.txt")));
    const Json::Value seen =
        browse("ui_worker_steps_browser.js", {center->url(""), "root", "rootpass", shots, "w-steps"});
    EXPECT_EQ(seen["errors"].size(), 0u) << "no script or policy error: " << seen["errors"];
    // The row must have its cells before they are indexed; the message then shows both what the
    // browser saw and what the worker printed.
    ASSERT_GE(seen["cells"].size(), 3u) << toJsonLine(seen) << machine.load("console.txt");
    EXPECT_EQ(seen["cells"][0].asString(), "w-steps");
    EXPECT_EQ(seen["cells"][1].asString(), "m");
    EXPECT_TRUE(running.stop()) << "the worker kept running: " << machine.load("console.txt");
    EXPECT_TRUE(std::filesystem::is_directory(machine.file("workspace")));
}

namespace {

// The same server running the managed agent "agent-1" in process, on the scripted
// chat-completions endpoint.
class QvServerWebUiAgent : public QvTestLlmPeerSuite<QvServerWebUi>
{
protected:
    // The peer comes first because the agent's configuration, written during the base SetUp,
    // carries its URL. The reset also happens before the server starts, so the agent meets a peer
    // without an earlier test's script.
    void SetUp() override
    {
        if (!s_peer->ok())
            GTEST_SKIP() << s_peer->error();
        ASSERT_TRUE(s_peer->reset()) << s_peer->error();
        QvServerWebUi::SetUp();
    }
    // A hook for derived fixtures: they call the inherited version, change a few keys and return
    // the result. It is called from addAgents(), when the folder and the peer are ready.
    virtual Json::Value agentConfig() { return scriptedAgentConfig("agent-1", s_peer->url(), dir.file("workspace")); }
    void addAgents(Json::Value& config) override
    {
        // The workspace is created before the server starts the agent that is configured to work
        // in it.
        std::filesystem::create_directories(dir.file("workspace"));
        ASSERT_TRUE(dir.save("agent1.json", agentConfig().toStyledString()));
        Json::Value entry;
        entry["name"] = "agent-1";
        entry["enabled"] = true;
        entry["args"].append("-c");
        // The file name is relative and is paired with the "dir" entry below, which names the
        // folder the file was just saved in. Changing one of them means changing the other.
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
        // The tests of this fixture share one script, and the last argument picks the part to
        // play. The script also gets the peer's address: this thread is blocked in browse()
        // meanwhile, so a held reply has to be released from the browser's side.
        return browse("ui_chat_browser.js",
            {center->url(""), "root", "rootpass", shots, "http://127.0.0.1:" + std::to_string(s_peer->port()),
                "agent-1", part});
    }
    // A streamed reply whose second piece waits until the hold is released.
    static QvTestLlmReply held(const std::string& first, const std::string& hold, const std::string& second)
    {
        // The order of the calls is the order on the wire. The hold sits between the two pieces,
        // so a page can be looked at with the first one alone. "[DONE]" is the event that ends a
        // chat-completions stream, and the empty line after it closes the event.
        return QvTestLlmReply::sse({QvTestLlmReply::textDelta(first)})
            .hold(hold)
            .add(QvTestLlmReply::textDelta(second))
            .add("data: [DONE]\n\n");
    }
};

// The console and management pages, with a file in the agent's workspace.
class QvServerWebUiConsole : public QvServerWebUiAgent
{
protected:
    Json::Value agentConfig() override
    {
        Json::Value agent = QvServerWebUiAgent::agentConfig();
        // The key is removed and not set to another value, so this agent runs without that
        // setting. One test on this fixture has its bot call write_file and then reads the written
        // file from the workspace.
        agent["terminal"].removeMember("allowFileTools");
        return agent;
    }
    void addAgents(Json::Value& config) override
    {
        // The inherited version runs first because it creates the workspace folder that the files
        // below are saved in. The files are there before the server starts.
        QvServerWebUiAgent::addAgents(config);
        ASSERT_TRUE(dir.save("workspace/note.txt", "工作区里的笔记"));
        std::filesystem::create_directories(dir.file("workspace/docs"));
        ASSERT_TRUE(dir.save("workspace/docs/inner.txt", "里面"));
    }

    // A streamed answer whose second half the model holds back, so that a page shows the first
    // half while the task still runs.
    static QvTestLlmReply heldBack()
    {
        QvTestLlmReply reply;
        reply.add(QvTestLlmReply::textDelta("第一段, "));
        // A timed pause and not a named hold: browsePart() hands its script no address of the
        // peer, so the script could not release one. The pause has to outlast the time the page
        // needs to show the first half and be read.
        reply.pause(8000);
        reply.add(QvTestLlmReply::textDelta("第二段"));
        reply.add("data: [DONE]\n\n");
        return reply;
    }

    // One part of the console browser script; every part's pages fit a phone's width, raise no
    // script or policy error and leave their screenshots.
    Json::Value browsePart(const std::string& part, const std::vector<std::string>& screenshots)
    {
        // The part is the first argument here, whereas the chat script takes it last.
        const Json::Value seen = browse("ui_console_browser.js", {part, center->url(""), "root", "rootpass", shots});
        // Two pages are measured at a phone's width in each part. The count keeps the loop below
        // from passing because nothing was measured.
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

} // namespace

TEST_F(QvServerWebUiChat, MentionTypingMarkdownReplyImagesAndFilesInABrowser)
{
    // The replies are used in the order of the requests. The first is held so that the typing row
    // can be seen before the answer is complete. The second arrives in two pieces, with an image
    // tag in one and a script tag in the other.
    ASSERT_TRUE(s_peer->script({
        held("**要点**: 用 `marked` 渲染", "first-reply", "\n\n- 第一\n- 第二"),
        AgentCliReplies::streamed(
            {"看 <img src=x onerror=\"window.__pwned=1\"> 和 ", "<script>window.__pwned=2</script> 结束"}),
    })) << s_peer->error();
    const Json::Value seen = chat("chat");
    EXPECT_EQ(seen["channelTitle"].asString(), "# 总群");
    // The channel holds 55 messages. The newest 50 come with the first page, and loading the
    // earlier ones adds the other 5, down to "第 1 条".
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
    // The image's error handler would set window.__pwned to 1 and the script would set it to 2. A
    // null value shows that neither ran, whatever the text on the page looks like.
    EXPECT_TRUE(seen["pwned"].isNull()) << "a reply's script ran: " << seen["pwned"];

    // The name "报告 1.txt" becomes %E6%8A%A5%E5%91%8A, the UTF-8 bytes of the two characters,
    // followed by %20 for the blank. The slash after "docs" stays a slash, and a second encoding
    // would turn each "%" into "%25".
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
    // The hold named "never" keeps the reply open after its first piece, so the bot is still at
    // work when the page asks it to stop. The stop must not depend on the model finishing.
    ASSERT_TRUE(s_peer->script({held("开始", "never", "还在做")})) << s_peer->error();
    const Json::Value seen = chat("stop");
    EXPECT_EQ(seen["errors"].size(), 0u) << "no script or policy error: " << seen["errors"];
    EXPECT_EQ(seen["stopStatus"].asInt(), 200);
    EXPECT_EQ(seen["stopNotice"].asString(), "mia 停止了「helper」的执行");
    EXPECT_EQ(seen["consoleBusy"].asString(), "忙") << "a chat task names no round of its own";
    for (const char* shot : {"chat-stop-before-desktop", "chat-stop-before-phone", "chat-stopped-desktop"})
        EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot + ".png")) << shot;
}

// A plain TEST, as it needs neither a server nor a browser. Standard error is joined to the
// output, so what the script complains about appears in the failure message; success is status 0
// with no other output.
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
    // Two replies for two tasks, one submitted from the desktop page and one from the phone's. The
    // check on the number of requests below confirms that each task asked the model once.
    ASSERT_TRUE(s_peer->script({heldBack(), heldBack()})) << s_peer->error();
    const Json::Value seen = browsePart("console",
        {"console-agents", "console-task", "console-files", "console-agent-stopped", "phone-console",
            "phone-console-tasks", "mobile-agents", "mobile-task"});
    EXPECT_NE(seen["header"].asString().find("root (superadmin)"), std::string::npos) << seen["header"];
    EXPECT_EQ(seen["stream"].asString(), "实时连接: 已连接");
    EXPECT_NE(seen["detail"].asString().find("在线"), std::string::npos) << seen["detail"];

    // The console's task: the first half was on the page while the task ran, then the whole answer.
    for (const char* name : {"task", "mobileTask"}) {
        // "live" is what the page showed during the pause. Having the first half without the
        // second there proves that the text was streamed and not filled in after the end; the
        // later checks then want both halves joined.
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
    EXPECT_EQ(seen["fsTypedPath"].asString(), "agent-1: " + dir.file("workspace/docs"))
        << "a path typed relative to the workspace is opened there";
    EXPECT_TRUE(seen["fsUpAtRoot"].asBool()) << "nothing above the workspace's root to go to";
    EXPECT_EQ(seen["stopQuestion"].asString(), "停止 agent-1? 它正在做的任务会中断。");

    // The agent is stopped and started again from the page. Each step is checked by its state, by
    // whether it is online and by the message, since a state could change while the agent's
    // connection stays as it was.
    EXPECT_EQ(seen["stopped"]["state"].asString(), "stopped");
    EXPECT_FALSE(seen["stopped"]["online"].asBool());
    EXPECT_EQ(seen["stopped"]["message"].asString(), "agent-1: 已停止");
    EXPECT_TRUE(seen["stopped"]["startEnabled"].asBool());
    EXPECT_EQ(seen["started"]["state"].asString(), "running");
    EXPECT_TRUE(seen["started"]["online"].asBool());
    EXPECT_EQ(seen["started"]["message"].asString(), "agent-1: 已启动");
    EXPECT_EQ(seen["logs"].asString().find("读取失败"), std::string::npos) << seen["logs"];

    EXPECT_EQ(seen["mobileLayout"].asString(), "mobile") << "the phone's browser gets the mobile page";
    EXPECT_EQ(joined(seen["mobileLabels"]), "名称|状态|启动时间|操作") << "the cards name their fields";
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
    EXPECT_NE(seen["inviteUsed"].asString().find("erin"), std::string::npos) << "the user's name, not the id";
    EXPECT_NE(seen["userRow"].asString().find("成员"), std::string::npos) << seen["userRow"];
    EXPECT_NE(seen["userRow"].asString().find("重置密码"), std::string::npos) << seen["userRow"];
    EXPECT_EQ(seen["adminRow"].asString().find("重置密码"), std::string::npos) << "no actions on oneself";
    EXPECT_NE(seen["resetMessage"].asString().find("erin 的新密码: "), std::string::npos) << seen["resetMessage"];
    // The two statuses belong together: the session from before the reset is refused with 401, and
    // a login with the password the page displayed succeeds. A reset that changed just one of them
    // would leave the user half locked out.
    EXPECT_EQ(seen["oldSession"].asInt(), 401) << "a reset ends the user's sessions";
    EXPECT_EQ(seen["newLogin"].asInt(), 200) << "the password shown is the one set";
    EXPECT_NE(seen["botRow"].asString().find("agent-1"), std::string::npos) << seen["botRow"];
    // The same three members are compared again on the member's own page below. There the kind
    // comes before the name and the bot leads the list, so the two expected texts differ on
    // purpose.
    EXPECT_EQ(pairs(seen["members"]), "root user, erin user, 小助手 bot");
    EXPECT_NE(seen["spaceRow"].asString().find("3"), std::string::npos) << seen["spaceRow"];
    // A space named with an image tag must appear as those characters in the row and in the title.
    // The image count of 0 shows that the name was not turned into an element.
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

TEST_F(QvServerWebUiConsole, ABotMadeOnThePageWritesItsSiteThroughItsTools)
{
    // One task takes two model rounds. The first reply has no text and asks for write_file; the
    // agent runs the tool and sends a second request, which the closing sentence answers.
    ASSERT_TRUE(s_peer->script({
        AgentCliReplies::answer(
            "", {{"call-1", "write_file", R"({"path":"index.html","content":"<h1>站点首页</h1>"})"}}),
        AgentCliReplies::answer("首页做好了"),
    })) << s_peer->error();
    const Json::Value seen = browse("ui_bot_work_browser.js", {center->url(""), "root", "rootpass", shots});
    EXPECT_EQ(seen["errors"].size(), 0u) << "no script or policy error: " << seen["errors"];
    EXPECT_EQ(seen["form"]["agent"].asString(), "agent-1") << "the one online agent";
    EXPECT_EQ(joined(seen["form"]["models"]), "m") << "the agent's models";
    // The offered names are kept for two later checks: a few tools must be among them, and the
    // stored bot must have as many tools as were offered, because each box starts ticked and the
    // form is sent that way.
    std::vector<std::string> offered;
    for (const Json::Value& tool : seen["form"]["tools"]) {
        offered.push_back(tool[0].asString());
        EXPECT_TRUE(tool[1].asBool()) << tool[0] << " is ticked to begin with";
    }
    for (const char* tool : {"write_file", "read_file", "file_sync", "group_info", "call_bot"})
        EXPECT_NE(std::find(offered.begin(), offered.end(), tool), offered.end()) << tool << " is offered";
    EXPECT_FALSE(seen["form"]["memory"].asBool());
    EXPECT_NE(seen["made"].asString().find("/site/"), std::string::npos) << seen["made"];
    EXPECT_NE(seen["duplicate"].asString().find("已被占用"), std::string::npos) << seen["duplicate"];
    EXPECT_EQ(seen["duplicate"].asString().find("rc="), std::string::npos) << seen["duplicate"];
    EXPECT_EQ(seen["stored"]["tools"].size(), offered.size()) << toJsonLine(seen["stored"]);
    EXPECT_EQ(seen["stored"]["model"].asString(), "m");

    EXPECT_EQ(seen["reply"].asString(), "首页做好了");
    // The model asked for plain "index.html", and the file lies in the bot's own folder below the
    // workspace. The bot's short name, "site", forms that folder's name.
    EXPECT_EQ(dir.load("workspace/bots/site/index.html"), "<h1>站点首页</h1>") << "written by the bot's tool";
    EXPECT_EQ(seen["siteUrl"].asString(), center->url(seen["siteHref"].asString()));
    EXPECT_EQ(seen["siteText"].asString(), "站点首页") << "the page the bot wrote, reached from its row";
    EXPECT_LE(seen["phoneOverflow"].asInt(), 0);

    // The usage page shows the report's figures: the administrator's task and its two model
    // requests, the bot's task, the day's, and the quota.
    const Json::Value& usage = seen["usage"];
    ASSERT_EQ(usage["report"]["summary"].size(), 1u) << toJsonLine(usage["report"]);
    // Expected cells are built from the report that the page itself was given, so the test does
    // not fix token figures. What is fixed is the number of tasks: one in total.
    const Json::Value& mine = usage["report"]["summary"][0];
    EXPECT_EQ(mine["totalCount"].asInt(), 1);
    ASSERT_EQ(usage["users"].size(), 1u);
    EXPECT_EQ(usage["users"][0][0].asString(), "root超级管理员");
    EXPECT_EQ(usage["users"][0][1].asString(), std::to_string(mine["todayCount"].asInt()) + " / 不限");
    EXPECT_EQ(usage["users"][0][2].asString(), std::to_string(mine["totalCount"].asInt()));
    EXPECT_EQ(usage["users"][0][3].asString(), std::to_string(mine["requests"].asInt()));
    EXPECT_EQ(usage["users"][0][5].asString(), std::to_string(mine["completion"].asInt()));
    EXPECT_GT(mine["prompt"].asInt(), 0) << "the model's usage is counted";
    ASSERT_EQ(usage["bots"].size(), 1u);
    const Json::Value& row = usage["report"]["rows"][0];
    // The bot's name, two counts of 1 for its single task, then requests, prompt and completion
    // figures from the report's first row. The size is compared before the loop so that the index
    // stays inside both lists.
    const std::vector<std::string> botCells = {"建站", "1", "1", std::to_string(row["requests"].asInt()),
        std::to_string(row["prompt"].asInt()), std::to_string(row["completion"].asInt())};
    ASSERT_EQ(usage["bots"][0].size(), botCells.size());
    for (Json::ArrayIndex i = 0; i < botCells.size(); ++i)
        EXPECT_EQ(usage["bots"][0][i].asString(), botCells[i]) << "column " << i;
    ASSERT_EQ(usage["days"].size(), 1u);
    EXPECT_EQ(usage["days"][0][0].asString(), usage["report"]["dayKey"].asString());
    EXPECT_EQ(usage["bars"].asInt(), 1);
    EXPECT_NE(usage["quota"].asString().find("每天最多 20 次"), std::string::npos) << usage["quota"];
    EXPECT_LE(seen["usagePhoneOverflow"].asInt(), 0);
    for (const char* shot : {"manage-bot-made", "bot-site", "phone-manage-bots", "manage-usage", "phone-manage-usage"})
        EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot + ".png")) << shot;
}

TEST_F(QvServerWebUiConsole, ATaskOfThePageIsCancelledAndKeepsItsRecord)
{
    // The stream stops after one piece and has no end event, so neither task can complete by
    // itself. The same reply is queued twice: for the task the page submits, and for one it did
    // not submit and therefore cannot cancel.
    const QvTestLlmReply working = QvTestLlmReply::sse({QvTestLlmReply::textDelta("第一段, ")}).hold("never");
    ASSERT_TRUE(s_peer->script({working, working})) << s_peer->error();
    const Json::Value seen = browsePart("cancel", {"console-task-cancel", "console-task-canceled"});
    EXPECT_TRUE(seen["cancel"]["offered"].asBool()) << "the page holds its own submission open";
    EXPECT_FALSE(seen["cancel"]["note"].asBool());
    EXPECT_EQ(seen["cancel"]["state"].asString(), "TASK_STATE_CANCELED");
    EXPECT_EQ(seen["cancel"]["message"].asString(), "已请求取消, 记录会保留");
    EXPECT_FALSE(seen["cancel"]["offeredAfter"].asBool());
    EXPECT_EQ(seen["cancel"]["record"]["status"].asInt(), 200) << "the record stays";
    EXPECT_EQ(seen["cancel"]["record"]["state"].asString(), "TASK_STATE_CANCELED");
    EXPECT_EQ(seen["cancel"]["row"].asString(), "TASK_STATE_CANCELED");
    EXPECT_FALSE(seen["foreign"]["offered"].asBool()) << "no 取消 where it cannot work";
    EXPECT_TRUE(seen["foreign"]["noteShown"].asBool());
    EXPECT_NE(seen["foreign"]["note"].asString().find("只有这个页面提交"), std::string::npos) << seen["foreign"];
}

TEST_F(QvServerWebUiChat, AttachUploadAndDeleteWithTheKeyboardAlone)
{
    const Json::Value seen = chat("keys");
    EXPECT_EQ(seen["errors"].size(), 0u) << "no script or policy error: " << seen["errors"];
    // Tells whether a control got the focus somewhere in a walk through the page. The position in
    // the walk does not matter, and a walk that was not recorded gives false.
    const auto reached = [&](const char* walk, const std::string& control) {
        for (const Json::Value& focused : seen[walk])
            if (focused.asString() == control)
                return true;
        return false;
    };
    EXPECT_TRUE(reached("firstWalk", "#attach-button")) << toJsonLine(seen["firstWalk"]);
    EXPECT_TRUE(reached("firstWalk", "button.link.delete")) << toJsonLine(seen["firstWalk"]);
    EXPECT_EQ(seen["filesTab"]["focused"].asString(), "tab-files");
    EXPECT_TRUE(seen["filesTab"]["panelShown"].asBool());
    EXPECT_EQ(seen["filesTab"]["tablist"].asString(), "tablist");
    EXPECT_TRUE(reached("secondWalk", "#upload-button")) << toJsonLine(seen["secondWalk"]);
    EXPECT_EQ(seen["deleteVisible"].asString(), "1") << "a focused delete shows";
    // Deleting takes two steps: the first press changes the button's text to a question, the
    // second deletes. Leaving the button in between brings the first text back, so a later single
    // press cannot delete.
    EXPECT_EQ(seen["armedText"].asString(), "确认删除?");
    EXPECT_TRUE(seen["deleted"].asBool());
    EXPECT_EQ(seen["disarmedText"].asString(), "删除") << "an armed delete disarms when the focus leaves";
    EXPECT_LE(seen["phoneOverflow"].asInt(), 0);
    for (const char* shot : {"chat-keys-armed-desktop", "chat-keys-phone"})
        EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot + ".png")) << shot;
}

TEST_F(QvServerWebUiConsole, RepliesAndResultsReadAsTextInTheConsole)
{
    // The first reply has a text and a tool call, so the task has two rounds with text. The second
    // mixes Markdown, which must be rendered, with raw HTML, which must not.
    ASSERT_TRUE(s_peer->script({
        AgentCliReplies::answer("Let me use a tool.", {{"call-1", "get_datetime", "{}"}}),
        AgentCliReplies::answer("**Done.** <img src=x onerror=\"window.__pwned=1\">"),
    })) << s_peer->error();
    const Json::Value seen = browsePart("results", {"console-task-results"});
    const Json::Value& results = seen["results"];
    EXPECT_EQ(joined(results["paragraphs"]), "Let me use a tool.|Done. <img src=x onerror=\"window.__pwned=1\">")
        << "each model round's reply starts a paragraph of its own";
    EXPECT_EQ(joined(results["strong"]), "Done.") << "rendered as Markdown";
    EXPECT_EQ(joined(results["replyStrong"]), "Done.") << "the reply event too";
    EXPECT_EQ(results["images"].asInt(), 0) << "raw HTML shows as its text";
    EXPECT_TRUE(results["pwned"].isNull());
    // Maps an event's first field to its third, the shown text. An event name that occurs again
    // overwrites the earlier text, so the map holds the last one.
    std::map<std::string, std::string> said;
    for (const Json::Value& event : results["events"])
        said[event[0].asString()] = event[2].asString();
    EXPECT_EQ(said["submitted"], "交给 agent-1");
    EXPECT_EQ(said["task_start"], "开始执行") << "no raw JSON";
    // How long the run takes depends on the machine, so either unit is accepted.
    const std::string took = results["facts"]["用时"].asString();
    EXPECT_TRUE(took.find("毫秒") != std::string::npos || took.find("秒") != std::string::npos) << took;
    EXPECT_EQ(results["facts"]["验证轮次"].asString(), "— (没有验证命令)");
    EXPECT_FALSE(results["facts"].isMember("轮次"));
}

TEST_F(QvServerWebUiChat, ABotThatEndedWhileTheStreamWasAwayShowsNoTypingRowAfterItReconnects)
{
    // The hold lets the bot finish while the page's event stream is down. The typing row is still
    // there at that moment, and after the reconnect the page has to learn both the full reply and
    // that the work is over.
    ASSERT_TRUE(s_peer->script({held("先做一半", "away-reply", "做完了")})) << s_peer->error();
    const Json::Value seen = chat("reconnect");
    EXPECT_EQ(seen["errors"].size(), 0u) << "no script or policy error: " << seen["errors"];
    EXPECT_EQ(seen["typingWhileAway"].asInt(), 1) << "the page heard nothing of the end";
    EXPECT_EQ(seen["replyAfter"].asString(), "先做一半做完了") << "the reply is caught up";
    EXPECT_EQ(seen["typingAfter"].asInt(), 0);
    EXPECT_TRUE(std::filesystem::exists(shots + "/chat-reconnected-desktop.png"));
}

// Steering a bot while its reply streams: the typing events that arrive as the text is typed leave
// the steer form, its text and its focus as they were. The reply reads as what the bot wrote
// before the steer, marked as cut, then its answer to the steer.
TEST_F(QvServerWebUiChat, SteerABotWhileItsTypingEventsArriveInABrowser)
{
    QvTestLlmReply slow;
    // The 60 pieces with a pause of 600 after each would take 36000 in all. This leaves the script
    // time to type while events keep coming, and the steer is expected to cut the stream long
    // before its end.
    for (int i = 0; i < 60; ++i)
        slow.add(QvTestLlmReply::textDelta("slow" + std::to_string(i) + " ")).pause(600);
    slow.add("data: [DONE]\n\n");
    ASSERT_TRUE(s_peer->script({slow, AgentCliReplies::answer("## 改好了\n\n按新的指示写了标题")})) << s_peer->error();
    const Json::Value seen = chat("steer");
    EXPECT_EQ(seen["errors"].size(), 0u) << "no script or policy error: " << seen["errors"];
    EXPECT_GE(seen["typingEvents"].asInt(), 1) << "events came while the text was typed";
    EXPECT_EQ(seen["steerText"].asString(), "先停一下, 改成写标题");
    EXPECT_TRUE(seen["steerFocused"].asBool()) << "the focus stays in the steer form";
    EXPECT_EQ(seen["steeredBadge"].asString(), "已打断");
    const Json::Value& paragraphs = seen["steeredParagraphs"];
    // Four paragraphs: the part written before the steer, the mark of the cut, then the heading
    // and the sentence of the new answer. Just the start of the first one is compared, because the
    // number of pieces that arrived depends on timing.
    ASSERT_EQ(paragraphs.size(), 4u) << toJsonLine(paragraphs);
    EXPECT_EQ(paragraphs[0].asString().rfind("slow0 ", 0), 0u) << paragraphs[0];
    EXPECT_EQ(paragraphs[1].asString(), "（以上输出在此中断）");
    EXPECT_EQ(paragraphs[2].asString(), "改好了");
    EXPECT_EQ(paragraphs[3].asString(), "按新的指示写了标题");
    const auto requests = s_peer->requests();
    // One request was cut and one carries the steer. The steer must be the last message of the
    // second request, so that the model answers it and not the earlier text.
    ASSERT_EQ(requests.size(), 2u);
    const Json::Value messages = requests[1].json()["messages"];
    ASSERT_GE(messages.size(), 1u);
    EXPECT_EQ(messages[messages.size() - 1]["content"].asString(), "先停一下, 改成写标题")
        << "the steer reached the model";
}

// A mention typed in full, without the picker, reaches the bot; a name of nobody gets a hint and
// no mention. The bot's 16-column table stays readable on a phone.
TEST_F(QvServerWebUiChat, AMentionTypedInFullReachesTheBotInABrowser)
{
    // Builds the three lines of a Markdown table side by side. Column 1 gets "第1列" and "数据7",
    // column 16 gets "第16列" and "数据112". The empty line put before the table in the reply keeps
    // "标题写好了" a paragraph of its own.
    std::string head = "|", rule = "|", row = "|";
    for (int i = 1; i <= 16; ++i) {
        head += " 第" + std::to_string(i) + "列 |";
        rule += " --- |";
        row += " 数据" + std::to_string(i * 7) + " |";
    }
    ASSERT_TRUE(s_peer->script({AgentCliReplies::answer("标题写好了\n\n" + head + "\n" + rule + "\n" + row)}))
        << s_peer->error();
    const Json::Value seen = chat("typed");
    EXPECT_EQ(seen["errors"].size(), 0u) << "no script or policy error: " << seen["errors"];
    EXPECT_EQ(seen["typedMention"].asString(), "@helper");
    EXPECT_EQ(seen["typedReply"].asString(), "标题写好了");
    EXPECT_GE(seen["phoneTable"]["narrowestCell"].asDouble(), 48) << "no cell squeezed to a letter a line";
    EXPECT_TRUE(seen["phoneTable"]["scrolls"].asBool()) << "the 16 columns scroll in the table's frame";
    EXPECT_LE(seen["phoneTable"]["pageOverflow"].asInt(), 0);
    EXPECT_NE(seen["unknownHint"].asString().find("@nobody"), std::string::npos) << seen["unknownHint"];
    EXPECT_EQ(seen["unknownMentions"].asInt(), 0);
    // The first message used the one scripted reply. A second request would mean that the message
    // to an unknown name had reached a bot.
    EXPECT_EQ(s_peer->requests().size(), 1u) << "nobody was sent the second message";
}

// A member removed from the space while her page is open: the page says so and drops the space,
// its messages, members and composer, without a reload.
TEST_F(QvServerWebUiChat, AMemberRemovedFromTheSpaceLosesItOnHerOpenPage)
{
    const Json::Value seen = chat("removed");
    EXPECT_EQ(seen["errors"].size(), 0u) << "no script or policy error: " << seen["errors"];
    // The figures from before the removal must be above zero; otherwise the zeros checked
    // afterwards would not show that the page dropped anything.
    EXPECT_GE(seen["before"]["messages"].asInt(), 1);
    EXPECT_GE(seen["before"]["members"].asInt(), 2);
    EXPECT_NE(seen["notice"].asString().find("研发群"), std::string::npos) << seen["notice"];
    EXPECT_EQ(seen["after"]["messages"].asInt(), 0);
    EXPECT_EQ(seen["after"]["members"].asInt(), 0);
    EXPECT_EQ(seen["after"]["spaces"].asInt(), 0);
    EXPECT_FALSE(seen["after"]["composer"].asBool());
    EXPECT_EQ(seen["after"]["title"].asString(), "群聊");
}

namespace {

// The chat with one fix-up retry, as after a loop detector's cut.
class QvServerWebUiChatRetry : public QvServerWebUiChat
{
protected:
    Json::Value agentConfig() override
    {
        Json::Value agent = QvServerWebUiChat::agentConfig();
        // Allows a single further attempt after a reply was cut. The test below scripts exactly
        // one answer for it.
        agent["llm"]["maxFixRetries"] = 1;
        return agent;
    }
};

} // namespace

// The rounds of a bot's reply in the channel: a text before a tool call and the text after it are
// paragraphs of their own; a text the loop detector cut is marked as cut before the retry's answer.
// The console gives the chain task the time of its last turn.
TEST_F(QvServerWebUiChatRetry, TheRoundsOfABotsReplyReadAsParagraphsInABrowser)
{
    // An opening line followed by the same line twelve times, sent in separate pieces, so that the
    // loop detector steps in while the reply streams.
    std::vector<std::string> looping = {"开头\n"};
    for (int i = 0; i < 12; ++i)
        looping.push_back("重复的一行\n");
    // The first turn is slow, the second quick.
    QvTestLlmReply slow = AgentCliReplies::answer("**Done.**");
    // The delay comes before the reply begins, so the first turn lasts at least three seconds.
    // This makes the two turns easy to tell apart by their time at the end of the test.
    slow.headDelayMs = 3000;
    // Four replies for two mentions. The first turn uses the tool call and the delayed "Done.";
    // the second uses the looping text, which is cut, and the answer of the retry.
    ASSERT_TRUE(s_peer->script({
        AgentCliReplies::answer("Let me use a tool.", {{"call-1", "get_datetime", "{}"}}),
        slow,
        AgentCliReplies::streamed(looping),
        AgentCliReplies::answer("## 重试的回答"),
    })) << s_peer->error();
    const Json::Value seen = chat("rounds");
    EXPECT_EQ(seen["errors"].size(), 0u) << "no script or policy error: " << seen["errors"];
    EXPECT_EQ(joined(seen["toolParagraphs"]), "Let me use a tool.|Done.");
    const Json::Value& cut = seen["cutParagraphs"];
    // The cut text, the mark and the retry's answer. How much of the repeated line got through is
    // left open, so the first paragraph is checked by its start and by holding that line at all.
    ASSERT_EQ(cut.size(), 3u) << toJsonLine(cut);
    EXPECT_EQ(cut[0].asString().rfind("开头", 0), 0u) << cut[0];
    EXPECT_NE(cut[0].asString().find("重复的一行"), std::string::npos) << cut[0];
    EXPECT_EQ(cut[1].asString(), "（以上输出在此中断）");
    EXPECT_EQ(cut[2].asString(), "重试的回答");
    EXPECT_EQ(seen["chatTasks"].asInt(), 1) << "both mentions are turns of one chain task";
    // A time in milliseconds can come from the quick second turn. The first turn's time, or the
    // sum of both, would be over three seconds.
    EXPECT_NE(seen["chatTaskTime"].asString().find("毫秒"), std::string::npos)
        << "the chain task's time is its last, quick turn's: " << seen["chatTaskTime"];
}
