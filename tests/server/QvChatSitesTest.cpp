// Bots' sites over curl: pages, nested files and content types from a bot's directory of its
// agent's workspace, paths that try to leave it (dots plain and percent-encoded, a sibling
// directory, links out, a bot directory that climbs), dot-files, the refusals, and in headless
// Chromium a site page that cannot read the signed-in user's session or API answers.

#include "tests/server/ServerFrontEndFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string kProbePage = std::string("<!doctype html><html><head><title>probe</title></head><body>"
                                           "<pre id=\"out\">pending</pre><script>")
    + kSessionProbeScript + "</script></body></html>";

} // namespace

// Agent "worker-a" is known (agents.json) with its root at ws/; bots: b1 (directory "site"), b0
// disabled, b2 whose directory climbs out of the root, b3 whose directory is a
// link out of it, b4 on an agent never seen, b5 with no directory (the root itself). Every bot
// but b6 (b1's directory too) is in space s1, whose member is bob; carl ("othertoken") is a
// member of space s2 only, where b6 is.
class QvServerFrontEndSites : public QvServerFrontEndAdmin
{
protected:
    void SetUp() override
    {
        QvServerFrontEndAdmin::SetUp();
        root = dir.file("ws");
        for (const char* sub : {"ws/site/sub/deeper", "ws/site/.git", "ws/site-old", "outside/dir"})
            fs::create_directories(dir.file(sub));
        const std::pair<const char*, const char*> files[] = {
            {"ws/site/index.html", "<h1>home</h1>"},
            {"ws/site/style.css", "h1{}"},
            {"ws/site/app.JS", "alert(1)"},
            {"ws/site/notes.txt", "notes"},
            {"ws/site/data.json", "{}"},
            {"ws/site/img.png", "\x89PNG"},
            {"ws/site/sub/page.html", "<p>page</p>"},
            {"ws/site/sub/index.html", "<p>sub home</p>"},
            {"ws/site/sub/deeper/app.js", "export {};"},
            {"ws/site/.env", "TOKEN=secret"},
            {"ws/site/.git/config", "[core]"},
            {"ws/site-old/x.html", "old site"},
            {"ws/secret.txt", "root secret"},
            {"ws/index.html", "root home"},
            {"outside/secret.txt", "outside secret"},
            {"outside/dir/page.html", "outside page"},
        };
        for (const auto& [path, text] : files)
            ASSERT_TRUE(dir.save(path, text)) << path;
        ASSERT_TRUE(dir.save("ws/site/probe.html", kProbePage));
        fs::create_symlink(dir.file("outside/dir"), dir.file("ws/site/out"));
        fs::create_symlink(dir.file("outside/secret.txt"), dir.file("ws/site/outfile.txt"));
        fs::create_symlink("index.html", dir.file("ws/site/inlink.html"));
        fs::create_symlink(".env", dir.file("ws/site/hidden.txt"));
        fs::create_symlink(dir.file("outside"), dir.file("ws/linked"));

        fs::create_directories(dir.file("data"));
        Json::Value known(Json::arrayValue);
        known[0]["agentId"] = "worker-a";
        known[0]["rootDir"] = root;
        ASSERT_TRUE(dir.save("data/agents.json", toJsonLine(known)));
        ASSERT_TRUE(startAdmin());
        const struct
        {
            const char* userId;
            const char* agentId;
            const char* dir;
            bool enabled;
        } bots[] = {
            {"b1", "worker-a", "site", true},
            {"b0", "worker-a", "site", false},
            {"b2", "worker-a", "../outside", true},
            {"b3", "worker-a", "linked", true},
            {"b4", "worker-z", "site", true},
            {"b5", "worker-a", "", true},
            {"b6", "worker-a", "site", true},
        };
        const std::string s1 = store->createSpace("one", "u1");
        const std::string s2 = store->createSpace("two", "u1");
        ASSERT_TRUE(store->addMember(s1, "user", "u2"));
        ASSERT_TRUE(store->addMember(s2, "user", "u3"));
        for (const auto& b : bots) {
            QvChatBot bot;
            bot.user_id = b.userId;
            bot.agent_id = b.agentId;
            bot.name = b.userId;
            bot.dir = b.dir;
            bot.enabled = b.enabled;
            std::string error;
            ASSERT_TRUE(store->createBot(bot, error)) << error;
            ASSERT_TRUE(store->addMember(std::string(b.userId) == "b6" ? s2 : s1, "bot", b.userId));
        }
        const std::string sql = "INSERT INTO users(id, name, role) VALUES('u3', 'carl', 'member');"
                                "INSERT INTO sessions VALUES('"
            + qvAuthHashToken("othertoken") + "', 'u3', 1, 0);";
        ASSERT_EQ(dir.shell("sqlite3 data/chat.db " + qvTestShellQuote(sql)), 0);
    }
    HttpTestReply site(const std::string& path, const std::string& token = "membertoken")
    {
        std::vector<std::string> extra = {"--path-as-is"};
        if (!token.empty())
            extra.insert(extra.end(), {"-b", "qv_user=" + token});
        return curlFetch(url(path), extra);
    }

    std::string root;
};

TEST_F(QvServerFrontEndSites, ServesTheBotsDirectoryToItsSpacesAndAdministratorsSandboxed)
{
    struct Case
    {
        const char* path;
        const char* body;
        const char* type;
    };
    const Case cases[] = {
        {"/site/b1/", "<h1>home</h1>", "text/html; charset=utf-8"},
        {"/site/b1/index.html", "<h1>home</h1>", "text/html; charset=utf-8"},
        {"/site/b1/sub/page.html", "<p>page</p>", "text/html; charset=utf-8"},
        {"/site/b1/sub/", "<p>sub home</p>", "text/html; charset=utf-8"},
        {"/site/b1/sub", "<p>sub home</p>", "text/html; charset=utf-8"},
        {"/site/b1/sub/deeper/app.js", "export {};", "text/javascript; charset=utf-8"},
        {"/site/b1/sub/../style.css", "h1{}", "text/css; charset=utf-8"},
        {"/site/b1/sub/%2e%2e/style.css", "h1{}", "text/css; charset=utf-8"},
        {"/site/b1/data.json", "{}", "application/json; charset=utf-8"},
        {"/site/b1/img.png", "\x89PNG", "image/png"},
        // The suffix test is exact and has no row for text: both are pages.
        {"/site/b1/app.JS", "alert(1)", "text/html; charset=utf-8"},
        {"/site/b1/notes.txt", "notes", "text/html; charset=utf-8"},
        // A link that stays inside the site is followed.
        {"/site/b1/inlink.html", "<h1>home</h1>", "text/html; charset=utf-8"},
        {"/site/b5/index.html", "root home", "text/html; charset=utf-8"},
    };
    for (const char* token : {"membertoken", "admintoken"}) {
        for (const Case& c : cases) {
            const HttpTestReply answer = site(c.path, token);
            EXPECT_EQ(answer.status, 200) << c.path << " " << answer.body;
            EXPECT_EQ(answer.body, c.body) << c.path;
            EXPECT_EQ(answer.header("content-type"), c.type) << c.path;
            EXPECT_EQ(answer.header("content-security-policy"), kSandboxPolicy) << c.path;
            EXPECT_EQ(answer.header("x-content-type-options"), "nosniff") << c.path;
            EXPECT_EQ(answer.header("cache-control"), "no-cache") << c.path;
            EXPECT_FALSE(answer.has("content-disposition")) << c.path;
        }
    }

    // Without a session: to the login page, which comes back to the path as received.
    const HttpTestReply anonymous = site("/site/b1/sub/page.html", "");
    EXPECT_EQ(anonymous.status, 302);
    EXPECT_EQ(anonymous.header("location"), "/login?next=/site/b1/sub/page.html");
    EXPECT_EQ(site("/site/b1/", "revokedtoken").status, 302);

    // A bot's tasks pull channel files into its folder: only people who see its channels get it,
    // whichever bot of theirs shares the folder.
    for (const char* path : {"/site/b1/index.html", "/site/b5/secret.txt", "/site/b1/missing.html"}) {
        const HttpTestReply refused = site(path, "othertoken");
        EXPECT_EQ(refused.status, 403) << path;
        EXPECT_EQ(refused.body, "无权查看该 bot 的站点(仅 bot 所在空间的成员或管理员)") << path;
    }
    EXPECT_EQ(site("/site/b6/index.html", "othertoken").body, "<h1>home</h1>");
    EXPECT_EQ(site("/site/b6/index.html", "membertoken").status, 403);
    EXPECT_EQ(site("/site/b6/index.html", "admintoken").status, 200);
}

TEST_F(QvServerFrontEndSites, PathsLeavingTheSiteDotFilesAndUnknownBotsAreRefused)
{
    struct Case
    {
        const char* path;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {"/site/b1", 404, "路径不完整"},
        {"/site/b1/missing.html", 404, "文件不存在: missing.html"},
        {"/site/nobody/index.html", 404, "bot 不存在"},
        {"/site/b0/index.html", 404, "bot 不存在"},
        {"/site/b4/index.html", 503, "agent 不在线且没有历史目录记录"},
        // Dots, plain and percent-encoded, into the agent's root, a sibling whose name begins
        // with the site's, and beyond.
        {"/site/b1/../secret.txt", 403, "路径越界"},
        {"/site/b1/%2e%2e/secret.txt", 403, "路径越界"},
        {"/site/b1/%2E%2E%2Fsecret.txt", 403, "路径越界"},
        {"/site/b1/sub/..%2f..%2f..%2foutside/secret.txt", 403, "路径越界"},
        {"/site/b1/../site-old/x.html", 403, "路径越界"},
        {"/site/b1/..", 403, "路径越界"},
        {"/site/b1/%00index.html", 403, "路径越界"},
        // Links out of the site, to a directory and to a file.
        {"/site/b1/out/page.html", 403, "路径越界"},
        {"/site/b1/outfile.txt", 403, "路径越界"},
        // A bot directory that climbs out of the agent's root, or is a link out of it.
        {"/site/b2/secret.txt", 403, "路径越界"},
        {"/site/b3/secret.txt", 403, "路径越界"},
        // Dot-files answer as missing: named, encoded, below a dot directory, folded into, or
        // reached through a link.
        {"/site/b1/.env", 404, "文件不存在: .env"},
        {"/site/b1/%2eenv", 404, "文件不存在: .env"},
        {"/site/b1/.git/config", 404, "文件不存在: .git/config"},
        {"/site/b1/sub/../.env", 404, "文件不存在: sub/../.env"},
        {"/site/b1/hidden.txt", 404, "文件不存在: hidden.txt"},
        {"/site/b1/%zz", 400, "路径编码不合法"},
    };
    for (const Case& c : cases) {
        const HttpTestReply answer = site(c.path);
        EXPECT_EQ(answer.status, c.status) << c.path << " " << answer.body;
        EXPECT_EQ(answer.body, c.text) << c.path;
        EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << c.path;
        for (const char* secret : {"secret", "TOKEN", "[core]", "old site", "outside page"})
            EXPECT_EQ(answer.body.find(secret), std::string::npos) << c.path;
    }
}

TEST_F(QvServerFrontEndSites, ASitePageInTheBrowserCannotReadTheSignedInUsersSession)
{
    if (qvTestBrowserNode().empty())
        GTEST_SKIP() << "the browser test needs node, playwright-core and Debian's chromium (bash scripts/deps.sh)";
    expectSandboxedInBrowser("/site/b1/probe.html");
}
