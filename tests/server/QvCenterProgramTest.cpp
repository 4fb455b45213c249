/*
 * Runs the built programs as separate processes and judges them by exit code, output and the files
 * they leave. Short runs go through a shell that captures both streams apart. Tests that need a
 * live server start it in the background and wait until it answers over HTTP or accepts a hub link
 * before they look at logs or file modes. Each test has its own temporary directory, and a server
 * that is meant to stay up gets ports found free at run time.
 */
#include "QvCore/QvBuildInfo.h"
#include "QvCore/QvFileInfo.h"
#include "binary/qvworker/QvHubLink.h"
#include "server/QvCliServerConfig.h"
#include "tests/binary/qvworker/QvFakeHub.h"
#include "tests/common/QvTestChildPeer.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// The code starts at -1, which no exit status can be, so a run that did not exit normally never
// passes for one that did.
struct ProgramRun
{
    int code = -1;
    std::string out;
    std::string err;
};

// Runs a program of the tree with arguments (already quoted) and environment assignments.
ProgramRun runProgram(const std::string& program, const std::string& args, const std::string& env = "")
{
    QvTestTempDir capture("qvrun");
    int status = -1;
    ProgramRun run;
    // Assignments in front of the command hold for that command alone. Errors go to their own
    // file, so tests can demand that one stream is empty and compare the other exactly.
    run.out = qvTestRun(env + " " + qvTestShellQuote(program) + " " + args + " 2>" + capture.file("err"), &status);
    run.err = capture.load("err");
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

ProgramRun qvcenter(const std::string& args) { return runProgram(QV_QVCENTER, args); }

std::string q(const std::string& word) { return qvTestShellQuote(word); }

// The length is checked as well because an empty text has no wrong character and would otherwise
// pass.
bool isLowerHex(const std::string& text, size_t length)
{
    return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The text with the hub token replaced by "<token>"; the token itself goes to `token`.
std::string withoutToken(const std::string& text, std::string* token = nullptr)
{
    // The key includes the space after the colon, so it fits the layout that --init writes; a text
    // without it is returned unchanged. From "token": "ab12" the caller gets ab12, and the text
    // reads "token": "<token>".
    const std::string key = "\"token\": \"";
    const size_t start = text.find(key);
    if (start == std::string::npos)
        return text;
    const size_t from = start + key.size();
    const size_t end = text.find('"', from);
    if (token)
        *token = text.substr(from, end - from);
    return text.substr(0, from) + "<token>" + text.substr(end);
}

// A configuration with plain HTTP on a free port and the hub on loopback with the fake hub's token.
bool saveHubConfig(QvTestTempDir& dir, int hub)
{
    // The relative data and logs folders end up beside the configuration, inside the test's
    // directory. TLS is off because a start with it needs a certificate file, which these tests do
    // not have.
    return dir.save("config.json",
        R"({"dataDir": "data", "logFile": "logs", "http": {"port": )" + std::to_string(qvTestFreePort())
            + R"(, "ssl": {"enabled": false}}, "hub": {"bind": "127.0.0.1", "port": )" + std::to_string(hub)
            + R"(, "token": ")" + kQvFakeHubToken + R"("}})");
}

// The fake agent's link, which tries again until the program listens.
QvHubLink::Config patientLink(int hub)
{
    QvHubLink::Config config = qvFakeHubConfig(hub);
    // The link is opened right after the process is launched, so the limit of 30 seconds has to
    // cover the program's start too.
    config.helloTimeoutMs = 30000;
    return config;
}

} // namespace

TEST(QvCenterProgram, VersionWinsOverEveryOtherMode)
{
    QvTestTempDir dir("qvprog");
    const std::string expected = std::string("qvcenter 1.0.0\n  ") + qvBuildInfo() + "\n";
    // The configuration named here does not exist, so a version run that tried to read it would
    // fail, and one that obeyed --init would create it.
    for (const char* args : {"-v", "--version", "-v --init", "--check -v", "-v=true"}) {
        const ProgramRun run = qvcenter(std::string(args) + " -c " + q(dir.file("config.json")));
        EXPECT_EQ(run.code, 0) << args;
        EXPECT_EQ(run.out, expected) << args;
        EXPECT_EQ(run.err, "") << args;
    }
    EXPECT_FALSE(QvFileInfo::exists(dir.file("config.json")));
}

TEST(QvCenterProgram, InitWritesTheDefaultTextOnceWithAFreshToken)
{
    QvTestTempDir dir("qvprog");
    const std::string path = dir.file("config.json");
    ProgramRun run = qvcenter("--init --check -c " + q(path));
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "已生成默认配置文件: " + path + "\n") << "init wins over check: no report";
    const std::string written = dir.load("config.json");
    std::string token;
    // The golden file has <token> where the random token goes; everything else must match byte for
    // byte.
    EXPECT_EQ(
        withoutToken(written, &token), qvTestReadFile(std::string(QV_TEST_FIXTURES) + "/qvcenter/config.golden.json"));
    // 64 hex digits are 32 bytes.
    EXPECT_TRUE(isLowerHex(token, 64)) << token;
    struct stat info = {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask leaves the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the hub token is a secret";

    run = qvcenter("--init -c " + q(path));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "配置文件已存在: " + path + "\n");
    EXPECT_EQ(dir.load("config.json"), written) << "the file is left as it was";

    // A second file shows that the token is drawn anew on each run and is not a constant of the
    // default text.
    const std::string other = dir.file("other.json");
    ASSERT_EQ(qvcenter("--init -c " + q(other)).code, 0);
    std::string otherToken;
    withoutToken(dir.load("other.json"), &otherToken);
    EXPECT_NE(otherToken, token);

    run = qvcenter("--init -c " + q(dir.file("missing/config.json")));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "无法写入配置文件: " + dir.file("missing/config.json") + "\n");
    // A missing parent folder is reported and not created.
    EXPECT_FALSE(QvFileInfo::exists(dir.file("missing")));
}

TEST(QvCenterProgram, CheckPrintsTheReportAndNoSecret)
{
    QvTestTempDir dir("qvprog");
    const std::string path = dir.file("config.json");
    ASSERT_EQ(qvcenter("--init -c " + q(path)).code, 0);
    std::string token;
    withoutToken(dir.load("config.json"), &token);
    const ProgramRun run = qvcenter("--check -c " + q(path));
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    // The expected text is built from two bases: with the default configuration the certificates
    // lie beside the configuration file, but the log lies under the program's own folder.
    const std::string expected = "配置文件: " + path
        + "\n"
          "  角色      qvworker 管理服务器(控制面 + 后台网页 + agent 监管)\n"
          "  网页      https://127.0.0.1:8088\n"
          "    TLS     证书="
        + dir.file("certs/server.crt") + "[缺失]  私钥=" + dir.file("certs/server.key")
        + "[缺失]  单向(不认证客户端)\n"
          "    鉴权     账号密码(users 表 PBKDF2; 随机 session token 只做缓存, cookie qv_user; 来源: cookie / "
          "X-QV-Token / Bearer; 登录失败 5 分钟内 5 次封 300 秒)\n"
          "    客户端IP TCP 对端(不信任 X-Forwarded-For)\n"
          "    对外基址 (未配置: 按请求 Host 现拼)\n"
          "  控制面    hub(QvNet) 0.0.0.0:8090  token=(已启用)\n"
          "  日志      "
        + QvFileInfo(QV_QVCENTER).path()
        + "/data/logs/Server.log\n"
          "  Agents    1 个:\n"
          "    - agent-1  [自启]  [inproc] -c agent1.json\n";
    EXPECT_EQ(run.err, expected);
    // The report says only that a token is set. The direct search guards this even if the expected
    // text above is changed.
    EXPECT_EQ(run.err.find(token), std::string::npos);
    EXPECT_FALSE(QvFileInfo::exists(dir.file("certs"))) << "check starts nothing";

    // There is no http section, so its port is the default 8088, and the hub's 8088 collides with
    // it.
    ASSERT_TRUE(dir.save("bad.json", R"({"hub": {"port": 8088}})"));
    const ProgramRun bad = qvcenter("--check -c " + q(dir.file("bad.json")));
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "hub.port 不合法(不能等于 http.port): 8088\n");
    const ProgramRun none = qvcenter("--check -c " + q(dir.file("none.json")));
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "配置文件不存在或无法打开: " + dir.file("none.json") + "\n");
}

TEST(QvCenterProgram, CommandLineErrorsAndStartFailuresExitWithOne)
{
    EXPECT_EQ(qvcenter("--bogus").code, 1);
    EXPECT_EQ(qvcenter("-c").code, 1);
    const ProgramRun help = qvcenter("--help");
    EXPECT_EQ(help.code, 0);
    // The help may come on either stream, so both are searched.
    EXPECT_NE((help.out + help.err).find("配置文件路径(默认 exe 同目录 config.json)"), std::string::npos);

    // The quotes pass a real empty argument through the shell. The case relies on there being no
    // config.json beside the built program.
    const ProgramRun beside = qvcenter("--check -c ''");
    EXPECT_EQ(beside.code, 1);
    EXPECT_EQ(beside.err, "配置文件不存在或无法打开: " + QvFileInfo(QV_QVCENTER).path() + "/config.json\n")
        << "an empty path is the file beside the program";

    QvTestTempDir dir("qvprog");
    ASSERT_EQ(qvcenter("--init -c " + q(dir.file("config.json"))).code, 0);
    // The default configuration has HTTPS on and --init writes no certificate, so this start ends
    // by itself. A start that succeeded would keep the call waiting on a running server.
    const ProgramRun start = qvcenter("-c " + q(dir.file("config.json")));
    EXPECT_EQ(start.code, 1);
    EXPECT_EQ(start.err, "HTTPS 已启用, 但读不到服务器证书: " + dir.file("certs/server.crt") + "\n");
}

TEST(QvCenterProgram, SigtermStopsTheServerWithExitCodeZero)
{
    QvTestTempDir dir("qvprog");
    const int port = qvTestFreePort();
    const int hub = qvTestFreePort();
    ASSERT_TRUE(dir.save("config.json",
        R"({"dataDir": "data", "logFile": "logs", "http": {"port": )" + std::to_string(port)
            + R"(, "ssl": {"enabled": false}}, "hub": {"bind": "127.0.0.1", "port": )" + std::to_string(hub) + "}}"));
    // One script does it all because wait can only report the exit code of a child of the same
    // shell. It asks up to 300 times with pauses of 0.1 seconds, about 30 seconds, for the
    // redirect 302. If that never comes, the loop falls through and still stops the server, so
    // none is left running.
    const std::string script = q(QV_QVCENTER) + " -c " + q(dir.file("config.json")) + " & pid=$!\n"
        + "for i in $(seq 300); do\n"
          "  code=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:"
        + std::to_string(port)
        + "/)\n"
          "  [ \"$code\" = 302 ] && break\n"
          "  sleep 0.1\n"
          "done\n"
          "echo answered=$code\n"
          "kill -TERM $pid\n"
          "wait $pid\n"
          "echo exit=$?\n";
    ASSERT_TRUE(dir.save("run.sh", script));
    // The server's own output is mixed in here, which helps when a check fails; for that reason
    // the lines are searched for and not compared as a whole.
    const std::string out = qvTestRun("bash " + q(dir.file("run.sh")) + " 2>&1");
    EXPECT_NE(out.find("answered=302\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=0\n"), std::string::npos) << out;
    const std::string log = dir.load("logs/Server.log");
    EXPECT_NE(log.find("收到退出信号, 正在停止托管的 agent..."), std::string::npos) << log;
    EXPECT_NE(log.find("管理网页已启动: "), std::string::npos) << log;
    EXPECT_NE(log.find("账号库为空"), std::string::npos) << log;
    EXPECT_FALSE(QvFileInfo::exists(dir.file("logs/Agent.log"))) << "no agents, no Agent log";
    EXPECT_TRUE(QvFileInfo::exists(dir.file("data/chat.db")));
}

TEST(QvCenterProgram, AnAgentSaysHelloToTheHubOverLoopback)
{
    QvTestTempDir dir("qvprog");
    const int hub = qvTestFreePort();
    ASSERT_TRUE(saveHubConfig(dir, hub));
    // The arguments go in as a list without a shell, so the path needs no quoting.
    auto server = std::make_unique<ChildPeer>(std::vector<std::string>{QV_QVCENTER, "-c", dir.file("config.json")});
    QvHubLink link(patientLink(hub));
    ASSERT_TRUE(link.connectToServer());
    // The link lives on this thread's loop and makes no progress unless the loop is pumped. On
    // failure the message shows what the server printed.
    ASSERT_TRUE(pumpUntil([&] { return link.accepted; })) << server->readAvailable();
    server.reset();
    const std::string log = dir.load("logs/Server.log");
    EXPECT_NE(log.find("控制面已启动(QvNet): \"127.0.0.1\" : " + std::to_string(hub)), std::string::npos) << log;
    EXPECT_NE(log.find("cli 上线: worker-a (worker-a v1.2.3)  conn="), std::string::npos) << log;
    EXPECT_EQ(log.find(kQvFakeHubToken), std::string::npos) << "no secret in the log";
}

// The shell sets the umask and then replaces itself with the program through exec. Under 022 a new
// file would usually get 0644 and a directory 0755, so the tighter modes must come from the
// program.
TEST(QvCenterProgram, AFirstStartKeepsTheDataDirectoryAndItsStoresToTheOwner)
{
    QvTestTempDir dir("qvprog");
    const int hub = qvTestFreePort();
    ASSERT_TRUE(saveHubConfig(dir, hub));
    // A umask that would leave everything readable to all.
    auto server = std::make_unique<ChildPeer>(
        std::vector<std::string>{"sh", "-c", "umask 022; exec \"$0\" -c \"$1\"", QV_QVCENTER, dir.file("config.json")});
    QvHubLink link(patientLink(hub));
    ASSERT_TRUE(link.connectToServer());
    // An accepted link does not prove that agents.json has been written, so both are awaited.
    ASSERT_TRUE(pumpUntil([&] { return link.accepted && QvFileInfo::exists(dir.file("data/agents.json")); }))
        << server->readAvailable();
    // A missing file gives 01000, a bit outside the 0777 mask, so it can never equal an expected
    // mode.
    const auto modeOf = [&](const std::string& name) {
        struct stat info = {};
        return ::stat(dir.file(name).c_str(), &info) == 0 ? info.st_mode & 0777 : 01000u;
    };
    // The modes are read while the server runs, because SQLite removes the -wal and -shm files
    // when the last connection closes normally.
    EXPECT_EQ(modeOf("data"), 0700u);
    for (const char* name : {"data/chat.db", "data/chat.db-wal", "data/chat.db-shm", "data/tasks.db",
             "data/tasks.db-wal", "data/tasks.db-shm", "data/agents.json"})
        EXPECT_EQ(modeOf(name), 0600u) << name;
}

TEST(QvCenterProgram, InitDbCreatesTheFirstAdministratorOnce)
{
    QvTestTempDir dir("qvprog");
    const std::string data = dir.file("data");
    // The space in the password shows that the whole value is used and not just its first word.
    ProgramRun run = runProgram(QV_INIT_DB, "-d " + q(data), "QV_ADMIN_USER=root QV_ADMIN_PASSWORD='pa ss'");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "已创建管理员: root\n") << "a given password is never printed";
    // sqlite3 puts | between the columns, and the Python script splits the row on it.
    const std::string row = qvTestRun(
        "sqlite3 " + q(data + "/chat.db") + " \"SELECT name, role, status, password_salt, password_hash FROM users\"");
    // The stored hash is PBKDF2-HMAC-SHA256 over the decoded salt, as Python computes it.
    const std::string check =
        qvTestPython("import hashlib, sys\n"
                     "name, role, status, salt, digest = sys.stdin.read().strip().split('|')\n"
                     "key = hashlib.pbkdf2_hmac('sha256', b'pa ss', bytes.fromhex(salt), 60000, 32)\n"
                     "print(name, role, status, len(salt), key.hex() == digest)\n",
            row);
    // The salt is 32 hex digits, so 16 bytes, and the hash agrees with one computed independently
    // from the given password.
    EXPECT_EQ(check, "root superadmin active 32 True\n") << row;

    // With an account present the run changes nothing and still exits with 0, so the program can
    // be run again without harm to a script.
    run = runProgram(QV_INIT_DB, "-d " + q(data), "QV_ADMIN_PASSWORD=other");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "账号库已有 1 个账号, 不再创建管理员\n");

    const std::string fresh = dir.file("fresh");
    // Here env runs the program with both variables removed, so values set in the tester's own
    // environment cannot slip in.
    run = runProgram(QV_INIT_DB, "-d " + q(fresh), "env -u QV_ADMIN_USER -u QV_ADMIN_PASSWORD");
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string prefix = "已创建管理员: admin\n初始密码(只显示这一次): ";
    // rfind with position 0 can match only at the start, so this means "begins with".
    ASSERT_EQ(run.out.rfind(prefix, 0), 0u) << run.out;
    const std::string password = run.out.substr(prefix.size());
    // The rest must be 24 hex digits and one newline, with nothing after it.
    EXPECT_TRUE(isLowerHex(password.substr(0, 24), 24) && password.substr(24) == "\n") << run.out;
    EXPECT_EQ(runProgram(QV_INIT_DB, "").code, 1) << "the data directory is required";
}

// A copy of a program with its library, beside it or in ../lib, runs from that folder alone:
// the library it loads is the copy's, whatever the build tree holds. Its help names it once.
TEST(QvCenterProgram, ACopiedProgramFindsItsLibraryBesideItOrInLib)
{
    // The library beside the built program is the source of both copies.
    const std::string library = QvFileInfo(QV_QVCENTER).path() + "/libQvFramework.so";
    std::vector<std::pair<std::string, std::string>> programs = {{"qvcenter", QV_QVCENTER}};
#ifdef QV_QVWORKER
    // The worker takes part only in builds that define its path.
    programs.emplace_back("qvworker", QV_QVWORKER);
#endif
    for (const auto& [name, source] : programs) {
        for (const char* layout : {"flat", "lib"}) {
            QvTestTempDir dir("qvcopy");
            // "flat" puts program and library into one folder; "lib" puts them into bin and lib
            // side by side.
            const std::string bin = std::string(layout) == "flat" ? dir.path() : dir.file("bin");
            const std::string lib = std::string(layout) == "flat" ? dir.path() : dir.file("lib");
            ASSERT_EQ(qvTestRun("mkdir -p " + q(bin) + " " + q(lib) + " && cp " + q(source) + " " + q(bin) + "/ && cp "
                          + q(library) + " " + q(lib) + "/ && echo ok"),
                "ok\n");
            const std::string copy = bin + "/" + name;
            // ldd shows which library the loader picks. LD_LIBRARY_PATH is removed because it
            // could lead to another copy, and realpath on both sides makes a path such as
            // bin/../lib comparable.
            EXPECT_EQ(qvTestRun("env -u LD_LIBRARY_PATH ldd " + q(copy)
                          + " | grep -o '/[^ ]*libQvFramework.so' | xargs realpath"),
                qvTestRun("realpath " + q(lib + "/libQvFramework.so")))
                << name << " (" << layout << ")";
            const ProgramRun help = runProgram(copy, "--help", "env -u LD_LIBRARY_PATH");
            EXPECT_EQ(help.code, 0) << name << " (" << layout << "): " << help.err;
            const std::string text = help.out + help.err;
            EXPECT_EQ(text.rfind(name + " - ", 0), 0u) << text;
            // The search starts at 1 to pass over the name at the very beginning, so a hit is a
            // second mention.
            EXPECT_EQ(text.find(name + " - ", 1), std::string::npos) << "the name once: " << text.substr(0, 120);
        }
    }
}
