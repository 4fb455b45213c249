#include "server/QvServerHttp.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestLlmPeer.h"
#include "tests/common/QvTestServers.h"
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
