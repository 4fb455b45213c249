/*
 * Sends file requests, each an operation name with a JSON body, to QvHubFileOps and checks the
 * data, the figures and the error text that come back. The first test takes the whole way: fake
 * hub, link, the link's request callback, and the encoded answer back. The others call onHubFs()
 * directly, mostly through Zones, which lays out directories with different rights. Together they
 * cover the checks on the body, the zones for reading and for changing, and the configuration file
 * that is not handed out.
 */
#include "binary/qvworker/QvHubFileOps.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "tests/binary/qvworker/QvFakeHub.h"
#include "tests/binary/qvworker/QvJsonObject.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A root, a writable and a read-only trusted directory, a place outside all three, and the
// agent's configuration file inside the root.
struct Zones
{
    QvTestTempDir root{"qvroot"};
    QvTestTempDir shared{"qvshared"};
    QvTestTempDir readOnly{"qvro"};
    QvTestTempDir outside{"qvout"};
    // Built from the paths of the directories, so it has to be declared after them. The
    // configuration file is named here before the constructor body writes it.
    QvHubFileOps ops{root.path(), {{shared.path(), true}, {readOnly.path(), false}}, root.file("agent.json")};

    Zones()
    {
        root.save("agent.json", R"({"server":{"token":"t0ken"}})");
        root.save("a.txt", "root file");
        shared.save("s.txt", "shared file");
        readOnly.save("r.txt", "read-only file");
        outside.save("secret.txt", "outside");
    }

    // The figures start at values that a proper answer replaces, so one left unset shows up in a
    // comparison.
    struct Answer
    {
        bool ok = false;
        std::string data;
        int64_t size = -1;
        int64_t mtime = -1;
        bool truncated = true;
        std::string error;
    };
    Answer run(const std::string& op, const Json::Value& body)
    {
        Answer a;
        a.ok = ops.onHubFs(op, Json::FastWriter().write(body), a.data, a.size, a.mtime, a.truncated, a.error);
        return a;
    }
};

Json::Value parsed(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

TEST(QvHubFileOps, EveryOperationIsAnsweredThroughTheHub)
{
    QvFakeHub hub;
    Zones z;
    QvHubLink link(qvFakeHubConfig(hub.port()));
    // The callback refers to the zones, which are declared before the link and so outlive it.
    link.onFsRequest = [&](const std::string& op, const std::string& text) { return z.ops.handle(op, text); };
    ASSERT_TRUE(hub.online(link));
    int seq = 0;
    // Sends one request and waits for as many answers as requests sent so far, which makes the
    // last one its own; the id confirms that. Gives null when no answer comes, so callers assert
    // before they use it.
    auto ask = [&](const std::string& op, const std::string& text) -> QvHubPackFsRes* {
        QvHubPackFsReq request;
        request.reqId = "fs" + std::to_string(++seq);
        request.op = op;
        request.body = text;
        hub.send(request);
        QvHubPackFsRes* res = hub.wait<QvHubPackFsRes>(size_t(seq));
        EXPECT_TRUE(res && res->reqId == request.reqId);
        return res;
    };
    // The answer names its encoding, and the data has to be decoded before it can be compared.
    auto data = [](const QvHubPackFsRes& res) {
        std::string text;
        EXPECT_TRUE(hubPackZipDecode(res.data, res.enc, text));
        return text;
    };

    // An empty body lists the root.
    QvHubPackFsRes* res = ask("list", "");
    ASSERT_NE(res, nullptr);
    ASSERT_TRUE(res->ok) << res->error;
    Json::Value listing = parsed(data(*res));
    EXPECT_EQ(listing["path"].asString(), z.root.path());
    // The two files are "a.txt" and the configuration file: the latter appears in a listing
    // although reading it is refused.
    ASSERT_EQ(listing["files"].size(), 2u);
    EXPECT_EQ(listing["files"][0]["name"].asString(), "a.txt");

    res = ask("read", R"({"path":")" + z.root.file("a.txt") + R"("})");
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(res->ok);
    EXPECT_EQ(data(*res), "root file");
    // "root file" has nine bytes, and the size and time are those of the file on disk.
    EXPECT_EQ(res->size, 9);
    EXPECT_EQ(res->mtime, QvFileInfo(z.root.file("a.txt")).lastModified());
    EXPECT_FALSE(res->truncated);

    res = ask("create", R"({"root":")" + z.root.path() + R"(","dir":")" + z.root.path() + R"(","name":"d"})");
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(res->ok) << res->error;
    // Compared as raw text, so the order of the keys and the line end that the JSON writer adds
    // count too. No kind was given, which makes a directory.
    EXPECT_EQ(data(*res), R"({"kind":"dir","ok":true,"path":")" + z.root.file("d") + "\"}\n");
    EXPECT_TRUE(QvFileInfo(z.root.file("d")).isDir());

    // The new name replaces the last part of the path, so "d" becomes "e" in the same directory.
    res = ask("rename", R"({"root":")" + z.root.path() + R"(","path":")" + z.root.file("d") + R"(","name":"e"})");
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(res->ok) << res->error;
    EXPECT_EQ(data(*res), R"({"ok":true,"path":")" + z.root.file("e") + "\"}\n");

    res = ask("delete", R"({"root":")" + z.root.path() + R"(","path":")" + z.root.file("e") + R"("})");
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(res->ok) << res->error;
    EXPECT_EQ(data(*res), "{\"ok\":true}\n");
    EXPECT_FALSE(QvFileInfo(z.root.file("e")).exists());

    // A refusal reaches the server with its text and no data.
    res = ask("read", R"({"path":")" + z.outside.file("secret.txt") + R"("})");
    ASSERT_NE(res, nullptr);
    EXPECT_FALSE(res->ok);
    EXPECT_EQ(res->error, "只能读工作区和受信任目录里的文件: " + z.outside.file("secret.txt"));
    EXPECT_TRUE(res->data.empty());
}

TEST(QvHubFileOps, ReadLimitsFollowMaxBytes)
{
    Zones z;
    // Larger than both limits below, so each successful read is cut short.
    const std::string big(300000, 'b');
    ASSERT_TRUE(z.root.save("big.bin", big));
    struct Case
    {
        Json::Value maxBytes; // null member: absent
        bool present;
        size_t bytes;
    };
    // Without the member the limit is 163840, which is 160 * 1024. Once it is present, null, zero,
    // negative and too large values all give the maximum of 204800, which is 200 * 1024. A
    // fraction is cut off, 1000.7 giving 1000, and 9000000000 shows that a value beyond 32 bits is
    // capped and does not wrap.
    const std::vector<Case> cases = {
        {Json::Value(), false, 163840},
        {Json::Value(), true, 204800},
        {0, true, 204800},
        {-5, true, 204800},
        {204801, true, 204800},
        {Json::Int64(9000000000), true, 204800},
        {1, true, 1},
        {1000.7, true, 1000},
        {204800, true, 204800},
    };
    for (const Case& k : cases) {
        Json::Value b = jsonObject({{"path", z.root.file("big.bin")}});
        if (k.present)
            b["maxBytes"] = k.maxBytes;
        Zones::Answer a = z.run("read", b);
        ASSERT_TRUE(a.ok) << a.error << " " << k.maxBytes;
        EXPECT_EQ(a.data.size(), k.bytes) << k.maxBytes;
        // The size is that of the whole file, not of the part returned, so the server can tell how
        // much is left.
        EXPECT_EQ(a.size, 300000);
        EXPECT_TRUE(a.truncated);
    }
    // Values the conversion would refuse are a clear error, not the end of the program.
    for (const Json::Value& bad : {Json::Value("12"), Json::Value(Json::arrayValue), Json::Value(1e30)}) {
        // A number in quotes is not converted, an array is no number, and 1e30 lies beyond the
        // integer range.
        Json::Value b = jsonObject({{"path", z.root.file("big.bin")}});
        b["maxBytes"] = bad;
        Zones::Answer a = z.run("read", b);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, "fsReq 的 body 参数 maxBytes 的类型不对，应为整数");
        EXPECT_TRUE(a.data.empty());
        EXPECT_EQ(a.size, 0);
    }
}

TEST(QvHubFileOps, BodiesAndOperationNamesAreCheckedFirst)
{
    Zones z;
    // The outputs start with stale values because a refused body must still reset them.
    std::string data = "stale", error;
    int64_t size = 7, mtime = 7;
    bool truncated = true;
    // Nesting past the JSON reader's limit is refused like any other text that is no object.
    for (const std::string& text :
        {std::string("[1,2]"), std::string("not json"), std::string("null"), std::string(5000, '[')}) {
        // "null" is valid JSON but no object, so it is refused, unlike the empty body that listed
        // the root above.
        EXPECT_FALSE(z.ops.onHubFs("list", text, data, size, mtime, truncated, error));
        EXPECT_EQ(error, "fsReq 的 body 不是 JSON 对象") << text;
        EXPECT_TRUE(data.empty());
        EXPECT_EQ(size, 0);
        EXPECT_FALSE(truncated);
    }
    // Operation names are matched with their case, so "LIST" is unknown although "list" exists.
    Zones::Answer a = z.run("LIST", jsonObject({}));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "不支持的文件操作: LIST");
    a = z.run("read", jsonObject({{"path", Json::Value(Json::objectValue)}}));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "fsReq 的 body 参数 path 的类型不对，应为字符串");
    // Errors of the file operations pass unchanged.
    a = z.run("read", jsonObject({{"path", z.root.file("missing")}}));
    EXPECT_EQ(a.error, "文件不存在: " + z.root.file("missing"));
    // The root is valid here, so the complaint is about the missing directory and name.
    a = z.run("create", jsonObject({{"root", z.root.path()}}));
    EXPECT_EQ(a.error, "缺少 root / dir / name");
}

TEST(QvHubFileOps, CreateMakesDirectoriesUnlessAskedForAFile)
{
    Zones z;
    struct Case
    {
        Json::Value kind; // null: absent
        std::string name;
        const char* made;
    };
    // No kind or "dir" makes a directory; another text, even "folder", makes a file.
    for (const Case& k : std::vector<Case>{
             {Json::Value(), "d1", "dir"}, {"dir", "d2", "dir"}, {"file", "f1", "file"}, {"folder", "f2", "file"}}) {
        // The path member has no part in a creation. It is sent along to show that the place comes
        // from the directory and the name.
        Json::Value b =
            jsonObject({{"root", z.root.path()}, {"dir", z.root.path()}, {"name", k.name}, {"path", "/ignored"}});
        if (!k.kind.isNull())
            b["kind"] = k.kind;
        Zones::Answer a = z.run("create", b);
        ASSERT_TRUE(a.ok) << a.error;
        const Json::Value result = parsed(a.data);
        // The answer tells what was made, not what was asked for: "folder" comes back as "file".
        EXPECT_EQ(result["kind"].asString(), k.made);
        EXPECT_EQ(result["path"].asString(), z.root.file(k.name));
        EXPECT_EQ(QvFileInfo(z.root.file(k.name)).isDir(), std::string(k.made) == "dir") << k.name;
    }
}

TEST(QvHubFileOps, ListsAndReadsStayInsideTheRootAndTrustedDirectories)
{
    Zones z;
    // Two ways out of the root: one link to a directory, through which further names can be
    // reached, and one straight to a file.
    ASSERT_EQ(symlink(z.outside.path().c_str(), z.root.file("out").c_str()), 0);
    ASSERT_EQ(symlink(z.outside.file("secret.txt").c_str(), z.root.file("leak.txt").c_str()), 0);
    // Inside: the root, both trusted directories, "defaultDir" in a zone.
    EXPECT_TRUE(z.run("read", jsonObject({{"path", z.shared.file("s.txt")}})).ok);
    EXPECT_EQ(z.run("read", jsonObject({{"path", z.readOnly.file("r.txt")}})).data, "read-only file");
    // With no path given, the default directory is listed, and it passes the same zone check, as
    // the refusal of "/" below shows.
    Zones::Answer a = z.run("list", jsonObject({{"defaultDir", z.shared.path()}}));
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(parsed(a.data)["path"].asString(), z.shared.path());
    EXPECT_TRUE(z.run("list", jsonObject({{"path", z.readOnly.path()}})).ok);

    struct Case
    {
        const char* op;
        Json::Value body;
        std::string error;
    };
    const std::string secret = z.outside.file("secret.txt");
    // Both links and the ".." path begin with the root's own path, so comparing the text alone
    // would let them through. The ".." case works because the temporary directories lie side by
    // side. Each message quotes the path as it was asked for, not the resolved one.
    const std::vector<Case> cases = {
        {"read", jsonObject({{"path", secret}}), "只能读工作区和受信任目录里的文件: " + secret},
        {"read", jsonObject({{"path", z.root.file("leak.txt")}}),
            "只能读工作区和受信任目录里的文件: " + z.root.file("leak.txt")},
        {"read", jsonObject({{"path", z.root.file("out/secret.txt")}}),
            "只能读工作区和受信任目录里的文件: " + z.root.file("out/secret.txt")},
        {"read",
            jsonObject({{"path", z.root.path() + "/../" + QvFileInfo(z.outside.path()).fileName() + "/secret.txt"}}),
            "只能读工作区和受信任目录里的文件: " + z.root.path() + "/../" + QvFileInfo(z.outside.path()).fileName()
                + "/secret.txt"},
        {"list", jsonObject({{"path", z.outside.path()}}), "只能列工作区和受信任目录: " + z.outside.path()},
        {"list", jsonObject({{"path", z.root.file("out")}}), "只能列工作区和受信任目录: " + z.root.file("out")},
        {"list", jsonObject({{"defaultDir", "/"}}), "只能列工作区和受信任目录: /"},
    };
    for (const Case& k : cases) {
        a = z.run(k.op, k.body);
        EXPECT_FALSE(a.ok) << k.op << " " << k.body;
        EXPECT_EQ(a.error, k.error);
        EXPECT_TRUE(a.data.empty());
    }
}

// ".." after a link climbs from where the link leads, not from the link's own directory: what is
// checked is what is read or listed.
TEST(QvHubFileOps, DotDotAfterALinkIsJudgedWhereItLeads)
{
    QvTestTempDir agent("qvagent");
    agent.save("agent.json", R"({"server":{"token":"t0ken"}})");
    agent.save("secret.txt", "outside");
    // "ws" holds "a/b", and the link "l" leads there, two levels below "ws". The secret and the
    // configuration file lie beside "ws", outside the root.
    ASSERT_TRUE(QvDir().mkpath(agent.file("ws/a/b")));
    agent.save("ws/inside.txt", "inside");
    ASSERT_EQ(symlink(agent.file("ws/a/b").c_str(), agent.file("ws/l").c_str()), 0);
    const QvHubFileOps ops(agent.file("ws"), {}, agent.file("agent.json"));
    auto run = [&](const std::string& op, const Json::Value& b) {
        Zones::Answer a;
        a.ok = ops.onHubFs(op, Json::FastWriter().write(b), a.data, a.size, a.mtime, a.truncated, a.error);
        return a;
    };
    for (const char* name : {"secret.txt", "agent.json"}) {
        // Shortened as text, "ws/l/../../secret.txt" would be the secret beside "ws". Followed on
        // disk it goes from "ws/a/b" up to "ws", where no such file exists. It fails by either
        // reading, so what counts is that no content comes back.
        const Zones::Answer a = run("read", jsonObject({{"path", agent.file("ws/l/../../") + name}}));
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.data.find("outside"), std::string::npos) << name;
        EXPECT_EQ(a.data.find("t0ken"), std::string::npos) << name;
    }
    // The same climb to a file that does exist in "ws": it is found just when the link is followed
    // before "..".
    Zones::Answer a = run("read", jsonObject({{"path", agent.file("ws/l/../../inside.txt")}}));
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.data, "inside");
    a = run("list", jsonObject({{"path", agent.file("ws/l/../..")}}));
    ASSERT_TRUE(a.ok) << a.error;
    const Json::Value listing = parsed(a.data);
    // The answer gives the resolved directory. Shortened as text, the path would have named the
    // parent of "ws".
    EXPECT_EQ(listing["path"].asString(), agent.file("ws"));
    // "a" and the link "l" are directories, so they are not counted among the files.
    ASSERT_EQ(listing["files"].size(), 1u);
    EXPECT_EQ(listing["files"][0]["name"].asString(), "inside.txt");
}

TEST(QvHubFileOps, OnlyRegularFilesAreReadAndNeverTheConfiguration)
{
    Zones z;
    // A FIFO without a writer would hold the host's thread for good.
    ASSERT_EQ(mkfifo(z.root.file("pipe").c_str(), 0600), 0);
    // The pipe lies inside the root, so the zone check lets it pass and the kind of file is what
    // refuses it.
    Zones::Answer a = z.run("read", jsonObject({{"path", z.root.file("pipe")}}));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "不是普通文件, 不读: " + z.root.file("pipe"));
    a = z.run("read", jsonObject({{"path", "/dev/zero"}}));
    EXPECT_FALSE(a.ok);

    // The configuration holds the hub token: not under its name, a symbolic or a hard link.
    ASSERT_EQ(symlink(z.root.file("agent.json").c_str(), z.root.file("soft.json").c_str()), 0);
    // A hard link has no target to resolve, so comparing paths cannot find it; the file itself has
    // to be recognised.
    ASSERT_EQ(link(z.root.file("agent.json").c_str(), z.root.file("hard.json").c_str()), 0);
    for (const char* name : {"agent.json", "soft.json", "hard.json", "./agent.json"}) {
        a = z.run("read", jsonObject({{"path", z.root.file(name)}}));
        EXPECT_FALSE(a.ok) << name;
        // The message names the path that was asked for, so a link does not reveal which file it
        // leads to.
        EXPECT_EQ(a.error, "agent 配置文件不对外提供: " + z.root.file(name));
        EXPECT_EQ(a.data.find("t0ken"), std::string::npos);
    }
}

TEST(QvHubFileOps, ChangesNeedTheRootOrAWritableTrustedDirectoryAsRoot)
{
    Zones z;
    ASSERT_TRUE(QvDir().mkpath(z.shared.file("sub")));
    // A writable trusted directory may be the root of a change.
    Zones::Answer a =
        z.run("create", jsonObject({{"root", z.shared.path()}, {"dir", z.shared.file("sub")}, {"name", "n"}}));
    // The directory of a change may lie below its root; here "sub" is inside the shared one.
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(QvFileInfo(z.shared.file("sub/n")).isDir());
    EXPECT_TRUE(z.run("delete", jsonObject({{"root", z.shared.path()}, {"path", z.shared.file("sub/n")}})).ok);

    struct Case
    {
        const char* op;
        Json::Value body;
        std::string error;
    };
    const std::string out = z.outside.path();
    const std::string ro = z.readOnly.path();
    // The read-only directory can be listed and read but is no root for a change. "/" contains the
    // permitted directories and is refused all the same, since a root has to be one of them and
    // not a place above.
    const std::vector<Case> cases = {
        {"create", jsonObject({{"root", out}, {"dir", out}, {"name", "x"}}),
            "root 只能是工作区或可写的受信任目录: " + out},
        {"create", jsonObject({{"root", ro}, {"dir", ro}, {"name", "x"}}),
            "root 只能是工作区或可写的受信任目录: " + ro},
        {"rename", jsonObject({{"root", out}, {"path", z.outside.file("secret.txt")}, {"name", "y"}}),
            "root 只能是工作区或可写的受信任目录: " + out},
        {"delete", jsonObject({{"root", ro}, {"path", z.readOnly.file("r.txt")}}),
            "root 只能是工作区或可写的受信任目录: " + ro},
        {"delete", jsonObject({{"root", "/"}, {"path", z.outside.file("secret.txt")}}),
            "root 只能是工作区或可写的受信任目录: /"},
        // With the right root, a path outside it is still refused by the file operations.
        {"delete", jsonObject({{"root", z.root.path()}, {"path", z.outside.file("secret.txt")}}),
            "只能删工作区内的东西\n工作区: " + z.root.path()},
    };
    for (const Case& k : cases) {
        a = z.run(k.op, k.body);
        EXPECT_FALSE(a.ok) << k.op << " " << k.body;
        EXPECT_EQ(a.error, k.error);
    }
    // Checked once after all the refusals: both files keep their content and nothing was created
    // outside.
    EXPECT_EQ(z.outside.load("secret.txt"), "outside");
    EXPECT_EQ(z.readOnly.load("r.txt"), "read-only file");
    EXPECT_FALSE(QvFileInfo(z.outside.file("x")).exists());
}

} // namespace
