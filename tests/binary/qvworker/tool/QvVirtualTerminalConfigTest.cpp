/*
 * Checks the permission rules of a virtual terminal: what a profile switches on, which zone a path
 * belongs to, what may be done there, and the texts that report a refusal. A path is normalised
 * and placed in the workspace, a trusted directory or outside; the zone and the profile then give
 * an access value, which private temp, a few devices and secret paths override. Access values are
 * bit sums of 1 read, 2 write and 4 execute, so 5 is read and execute. Most tests are tables of
 * plain numbers and literal texts, so a changed enum value or message shows up here. Only the
 * secret tests need real files and links; the temp directory test needs a new process for each
 * environment.
 */
#include "binary/qvworker/tool/QvVirtualTerminalConfig.h"

#include "tests/binary/qvworker/tool/QvWriteHint.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The config shared by the table tests. The flag of a trusted directory makes it writable under
// every profile: "/data" gets 7 throughout, while "/opt/sdk" gets 5 until the loose profile raises
// it to 7. "/ws/opt" lies inside the root on purpose, to show that the workspace wins over a
// trusted entry.
QvVirtualTerminalConfig sampleConfig(PermissionProfile profile)
{
    QvVirtualTerminalConfig config;
    config.applyProfile(profile);
    config.zone.rootDir = "/ws";
    config.zone.trustedDirs = {{"/opt/sdk", false}, {"/data", true}, {"/ws/opt", false}};
    config.privateTemp = "/tmp/qv-terminal-1";
    return config;
}

TEST(QvVirtualTerminalConfig, FreshRecordIsStandardProfile)
{
    const QvVirtualTerminalConfig fresh;
    QvVirtualTerminalConfig applied;
    // Goes through the loose profile first, so that a field the standard profile forgot to set
    // would keep the loose value and differ from the fresh record.
    applied.applyProfile(ProfileLoose);
    applied.applyProfile(ProfileStandard);
    EXPECT_EQ(fresh.profile, ProfileStandard);
    EXPECT_EQ(applied.profile, ProfileStandard);
    EXPECT_EQ(fresh.workspaceAccess, applied.workspaceAccess);
    EXPECT_EQ(fresh.trustedAccess, applied.trustedAccess);
    EXPECT_EQ(fresh.outsideAccess, applied.outsideAccess);
    EXPECT_EQ(fresh.allowUnknownPrograms, applied.allowUnknownPrograms);
    EXPECT_EQ(fresh.allowPackageManager, applied.allowPackageManager);
    EXPECT_EQ(fresh.allowNetwork, applied.allowNetwork);
    EXPECT_EQ(fresh.strictProgramNames, applied.strictProgramNames);
    EXPECT_EQ(fresh.strictProgramPaths, applied.strictProgramPaths);
    EXPECT_TRUE(fresh.secretPaths.empty());
    EXPECT_TRUE(fresh.privateTemp.empty());
}

TEST(QvVirtualTerminalConfig, ProfileTable)
{
    struct Row
    {
        int profile;
        int stored;
        int trusted;
        bool unknown, packages, network, names, paths;
    };
    // Profile 9 does not exist: the number is stored as given, but the rights are those of the
    // standard profile, as in row 1.
    const Row rows[] = {
        {0, 0, 5, false, false, false, true, true},
        {1, 1, 5, true, false, true, false, false},
        {2, 2, 7, true, true, true, false, false},
        {9, 9, 5, true, false, true, false, false},
    };
    for (const Row& r : rows) {
        QvVirtualTerminalConfig config;
        // Starts from strict so that each flag has to be written by the second call, not left at
        // its default.
        config.applyProfile(ProfileStrict);
        config.applyProfile(static_cast<PermissionProfile>(r.profile));
        EXPECT_EQ(config.profile, r.stored);
        EXPECT_EQ(config.workspaceAccess, 7);
        EXPECT_EQ(config.trustedAccess, r.trusted);
        EXPECT_EQ(config.outsideAccess, 1);
        EXPECT_EQ(config.allowUnknownPrograms, r.unknown) << r.profile;
        EXPECT_EQ(config.allowPackageManager, r.packages) << r.profile;
        EXPECT_EQ(config.allowNetwork, r.network) << r.profile;
        EXPECT_EQ(config.strictProgramNames, r.names) << r.profile;
        EXPECT_EQ(config.strictProgramPaths, r.paths) << r.profile;
    }
}

TEST(QvVirtualTerminalConfig, ProfileTexts)
{
    EXPECT_STREQ(permissionProfileText(ProfileStrict), "strict");
    EXPECT_STREQ(permissionProfileText(ProfileStandard), "standard");
    EXPECT_STREQ(permissionProfileText(ProfileLoose), "loose");
    // An unknown value reads as the standard profile, matching what applyProfile() does with one.
    EXPECT_STREQ(permissionProfileText(static_cast<PermissionProfile>(7)), "standard");

    struct Case
    {
        std::string text;
        bool ok;
        int profile;
    };
    // Latin letters match in either case, but nothing is trimmed: a blank before or after the word
    // makes it unknown.
    const Case cases[] = {
        {"strict", true, 0},
        {"STRICT", true, 0},
        {"严格", true, 0},
        {"Standard", true, 1},
        {"DeFault", true, 1},
        {"默认", true, 1},
        {"loose", true, 2},
        {"RELAXED", true, 2},
        {"宽松", true, 2},
        {" strict", false, 5},
        {"strict ", false, 5},
        {"", false, 5},
        {"严格 ", false, 5},
    };
    for (const Case& c : cases) {
        // 5 is no profile, so finding it afterwards proves that a failed parse leaves the output
        // alone.
        PermissionProfile profile = static_cast<PermissionProfile>(5);
        EXPECT_EQ(permissionProfileFromText(c.text, profile), c.ok) << c.text;
        EXPECT_EQ(profile, c.profile) << c.text;
    }
}

TEST(QvVirtualTerminalConfig, EnumTexts)
{
    EXPECT_STREQ(zoneText(ZoneOutside), "区域外");
    EXPECT_STREQ(zoneText(ZoneWorkspace), "工作区");
    EXPECT_STREQ(zoneText(ZoneTrusted), "授信目录");
    EXPECT_STREQ(zoneText(static_cast<Zone>(3)), "区域外");
    // The index is the numeric enum value, so the order matters. Both 9 and -1 fall back to the
    // text of 0.
    const char* const texts[] = {"调用失败", "路径越界", "该区域不允许此操作", "目标不存在", "只读区域", "命令被禁止",
        "程序不在允许区域", "会修改环境或下载安装", "编辑失败", "调用失败"};
    for (int i = 0; i <= 9; ++i)
        EXPECT_STREQ(denyReasonText(static_cast<DenyReason>(i)), texts[i]) << i;
    EXPECT_STREQ(denyReasonText(static_cast<DenyReason>(-1)), "调用失败");
}

TEST(QvVirtualTerminalConfig, ZoneAndAccessTable)
{
    struct Case
    {
        std::string path;
        int zone;
        int strict, standard, loose;
    };
    // Prefixes count only at a slash: "/opt/sdkx", "/wsx" and "/tmp/qv-terminal-10" gain nothing
    // from their shorter neighbours. Private temp stays in the outside zone yet gets 3, read and
    // write without execute, while the rest of "/tmp" has read alone. The device names get 7 even
    // with a trailing slash.
    const Case cases[] = {
        {"/ws/src", 1, 7, 7, 7},
        {"/ws", 1, 7, 7, 7},
        {"/ws/opt/x", 1, 7, 7, 7},
        {"/opt/sdk/bin/cc", 2, 5, 5, 7},
        {"/opt/sdkx", 0, 1, 1, 1},
        {"/data/x", 2, 7, 7, 7},
        {"/etc/passwd", 0, 1, 1, 1},
        {"/tmp/a", 0, 1, 1, 1},
        {"/tmp", 0, 1, 1, 1},
        {"/tmp/qv-terminal-1", 0, 3, 3, 3},
        {"/tmp/qv-terminal-1/a/b", 0, 3, 3, 3},
        {"/tmp/qv-terminal-10", 0, 1, 1, 1},
        {"/dev/null", 0, 7, 7, 7},
        {"/dev/stdin/", 0, 7, 7, 7},
        {"/dev/nullx", 0, 1, 1, 1},
        {"/wsx", 0, 1, 1, 1},
    };
    const QvVirtualTerminalConfig configs[] = {
        sampleConfig(ProfileStrict), sampleConfig(ProfileStandard), sampleConfig(ProfileLoose)};
    for (const Case& c : cases) {
        // One config is enough for the zone, since the three differ in their profile and not in
        // their directories.
        EXPECT_EQ(zoneOfPath(configs[0].zone, c.path), c.zone) << c.path;
        const int want[] = {c.strict, c.standard, c.loose};
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(configs[p].accessOfPath(c.path), want[p]) << c.path << " profile " << p;
    }
}

TEST(QvVirtualTerminalConfig, ZoneEdgeConfigs)
{
    // A trusted directory below the root is still workspace, even when it is marked writable.
    ZoneConfig inner{"/ws", {{"/ws/cache", true}}};
    EXPECT_EQ(zoneOfPath(inner, "/ws/cache/x"), ZoneWorkspace);
    // Empty entries must match nothing. Taken as a prefix, an empty root or trusted directory
    // would cover every absolute path.
    ZoneConfig noRoot{"", {{"", true}, {"/opt", false}}};
    EXPECT_EQ(zoneOfPath(noRoot, "/ws/a"), ZoneOutside);
    EXPECT_EQ(zoneOfPath(noRoot, "/opt/a"), ZoneTrusted);
    ZoneConfig slashRoot{"/ws//", {}};
    EXPECT_EQ(zoneOfPath(slashRoot, "/ws/../ws/a"), ZoneWorkspace);
    EXPECT_EQ(zoneCheckPath("/usr//bin/../bin/cc/"), "/usr/bin/cc");
}

TEST(QvVirtualTerminalConfig, CheckAccessTexts)
{
    const QvVirtualTerminalConfig standard = sampleConfig(ProfileStandard);
    struct Case
    {
        std::string path;
        int wanted;
        std::string reason; // empty: allowed
    };
    // The reason quotes the path as the caller wrote it, so "/etc//hosts" keeps its double slash
    // although the check normalises it. Wanting 3 where 1 is granted fails on the write bit alone,
    // hence the write text.
    const Case cases[] = {
        {"/etc/hosts", 2, "当前策略不允许写区域外" + kWriteHint + "/etc/hosts"},
        {"/etc//hosts", 3, "当前策略不允许写区域外" + kWriteHint + "/etc//hosts"},
        {"/etc/hosts", 1, ""},
        {"/etc/hosts", 4, "当前策略不允许执行区域外的程序: /etc/hosts"},
        {"/opt/sdk/lib", 2, "当前策略不允许写授信目录" + kWriteHint + "/opt/sdk/lib"},
        {"/opt/sdk/bin/cc", 5, ""},
        {"/data/out", 7, ""},
        {"/ws/a", 7, ""},
        {"/tmp/qv-terminal-1/x", 3, ""},
        {"/tmp/x", 2, "当前策略不允许写区域外" + kWriteHint + "/tmp/x"},
    };
    for (const Case& c : cases) {
        // Filled beforehand to show that an allowed access also clears the reason.
        std::string reason = "stale";
        EXPECT_EQ(zoneCheckAccess(standard, c.path, c.wanted, reason), c.reason.empty()) << c.path;
        EXPECT_EQ(reason, c.reason) << c.path;
    }

    // Read is tested first: with no read bit the read text wins over the write text.
    QvVirtualTerminalConfig blind = standard;
    // With 0 granted and 3 wanted both bits are missing, so the text tells which one is tested
    // first.
    blind.outsideAccess = 0;
    std::string reason;
    EXPECT_FALSE(zoneCheckAccess(blind, "/etc/hosts", 3, reason));
    EXPECT_EQ(reason, "当前策略不允许读区域外: /etc/hosts");
}

// The system's own secrets stay unreadable wherever they are named from, links included.
TEST(QvVirtualTerminalConfig, SecretPathsAreNeverReadable)
{
    QvTestTempDir system;
    system.save("token", "s3cret");
    system.save("public", "ok");
    QvTestTempDir ws;
    // Both links lie in the workspace; only the target of "tok" is listed as secret, so "pub"
    // shows that links as such are not refused.
    ASSERT_EQ(ws.shell("ln -s '" + system.file("token") + "' tok && ln -s '" + system.file("public") + "' pub"), 0);

    QvVirtualTerminalConfig config;
    config.zone.rootDir = ws.path();
    config.zone.trustedDirs = {{"/opt/sdk", true}};
    // Covers a single file, a directory with a trailing slash, a path inside a writable trusted
    // directory and an empty entry, which must not turn every path into a secret.
    config.secretPaths = {"/etc/shadow", "/etc/ssl/private/", system.file("token"), "/opt/sdk/keys", ""};
    struct Case
    {
        std::string path;
        std::string reason; // empty: readable
    };
    // The text names the zone of the path as written, while the refusal follows the link: "tok" is
    // reported as workspace although its target lies outside.
    const Case cases[] = {
        {"/etc/shadow", "当前策略不允许读区域外: /etc/shadow"},
        {"/etc/./shadow", "当前策略不允许读区域外: /etc/./shadow"},
        {"/etc/ssl/private/key.pem", "当前策略不允许读区域外: /etc/ssl/private/key.pem"},
        {"/etc/shadowx", ""},
        {"/etc/passwd", ""},
        {system.file("token"), "当前策略不允许读区域外: " + system.file("token")},
        {system.file("public"), ""},
        {ws.file("tok"), "当前策略不允许读工作区: " + ws.file("tok")},
        {ws.file("pub"), ""},
        {"/opt/sdk/keys/a", "当前策略不允许读授信目录: /opt/sdk/keys/a"},
        {"/opt/sdk/bin", ""},
    };
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(zoneCheckAccess(config, c.path, AccessRead, reason), c.reason.empty()) << c.path;
        EXPECT_EQ(reason, c.reason) << c.path;
    }
    // Nothing is left: a write would replace or edit the secret, and answer with what it held.
    EXPECT_EQ(config.accessOfPath(ws.file("tok")), 0);
    EXPECT_EQ(config.accessOfPath(system.file("token")), 0);
    EXPECT_EQ(config.accessOfPath(ws.file("pub")), AccessAll);
}

// A zone inside a secret is cut out of it when named inside the zone and really lying there; a
// link from the zone to the rest of the secret, a name through the secret, and a secret inside
// the zone stay secret.
TEST(QvVirtualTerminalConfig, AZoneInsideASecretIsCutOutOfIt)
{
    QvTestTempDir data;
    // "peek" leads from the zone ch1 to its neighbour ch2, and "own" leads into ch1 from outside
    // the zone. They are relative links, made before the files they lead to.
    ASSERT_EQ(data.shell("mkdir -p spaces/ch1/keys spaces/ch2 && ln -s ../ch2/notes spaces/ch1/peek && ln -s "
                         "spaces/ch1 own"),
        0);
    for (const char* name : {"chat.db", "spaces/ch1/notes", "spaces/ch1/keys/k", "spaces/ch2/notes"})
        ASSERT_TRUE(data.save(name, "x")) << name;
    QvVirtualTerminalConfig config;
    config.zone.rootDir = "/srv/ws";
    config.zone.trustedDirs = {{data.file("spaces/ch1"), true}};
    config.secretPaths = {data.path(), data.file("spaces/ch1/keys")};
    // The flag tells whether the path is secret. "own/notes" ends in the zone but is not named
    // there, "peek" is named there but ends elsewhere; both tests must hold, so both stay secret.
    // "new-file" does not exist, so a file about to be created is covered too. "keys" is listed as
    // a secret of its own and stays one inside the zone.
    const std::pair<std::string, bool> cases[] = {
        {data.file("spaces/ch1/notes"), false},
        {data.file("spaces/ch1/new-file"), false},
        {data.file("own/notes"), true},
        {data.file("spaces/ch1/peek"), true},
        {data.file("spaces/ch1/../ch2/notes"), true},
        {data.file("spaces/ch2/notes"), true},
        {data.file("spaces"), true},
        {data.file("chat.db"), true},
        {data.file("spaces/ch1/keys/k"), true},
    };
    for (const auto& [path, secret] : cases)
        EXPECT_EQ(config.isSecret(path), secret) << path;
    EXPECT_EQ(
        config.accessOfPath(data.file("spaces/ch1/notes")) & (AccessRead | AccessWrite), AccessRead | AccessWrite);

    // The zone that is the secret itself cuts nothing out.
    config.zone.trustedDirs = {{data.path(), true}};
    // The same file was readable above through the narrower zone; a zone must lie below the secret
    // to open a part of it.
    EXPECT_TRUE(config.isSecret(data.file("spaces/ch1/notes")));
}

TEST(QvVirtualTerminalConfig, ResolvePath)
{
    const ZoneConfig zone{"/ws/", {{"/opt", false}}};
    struct Case
    {
        std::string base;
        std::string path;
        bool strict;
        bool ok;
        std::string out; // full path or error
        int zone;
    };
    // An empty base means the root. Strict mode refuses a path that climbs above its starting
    // point: "c/../b" goes down one and back up, which is fine, while "../b" from "/ws/src" is
    // refused although "/ws/b" is in the workspace. Without strict the surplus ".." is dropped, so
    // "../../x" from "/ws" gives "/ws/x". Strict does not demand a zone: "x" from "/home" resolves
    // as outside.
    const Case cases[] = {
        {"", "", true, true, "/ws", 1},
        {"", "src/a.c", true, true, "/ws/src/a.c", 1},
        {"/ws/src", "c/../b", true, true, "/ws/src/b", 1},
        // The escape test looks at the passed path alone, whatever the base.
        {"/ws/src", "../b", true, false, "路径越界，不能超出所在分区的根: ../b", 0},
        {"/ws/src", "/opt/x/", true, true, "/opt/x", 2},
        {"/home", "x", true, true, "/home/x", 0},
        {"/ws", "../../x", true, false, "路径越界，不能超出所在分区的根: ../../x", 0},
        {"/ws", "../../x", false, true, "/ws/x", 1},
    };
    for (const Case& c : cases) {
        // Preset values no call would produce: success must overwrite all three, the error with
        // "", and failure must leave the path as it was.
        std::string full = "untouched";
        Zone found = static_cast<Zone>(9);
        std::string error = "stale";
        EXPECT_EQ(zoneResolvePath(zone, c.base, c.path, full, found, error, c.strict), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(full, c.out) << c.path;
            EXPECT_EQ(found, c.zone) << c.path;
            EXPECT_EQ(error, "") << c.path;
        } else {
            EXPECT_EQ(error, c.out) << c.path;
            EXPECT_EQ(full, "untouched") << c.path;
        }
    }

    const ZoneConfig noRoot;
    std::string full;
    Zone found = ZoneWorkspace;
    std::string error;
    // Without a root strict mode fails even for an absolute base; the lenient call resolves the
    // same path as outside.
    EXPECT_FALSE(zoneResolvePath(noRoot, "/home", "x", full, found, error, true));
    EXPECT_EQ(error, "工作区未配置");
    EXPECT_TRUE(zoneResolvePath(noRoot, "/home", "x", full, found, error, false));
    EXPECT_EQ(full, "/home/x");
    EXPECT_EQ(found, ZoneOutside);
}

// The list is built once per process, so each environment runs in a fresh child.
TEST(QvVirtualTerminalConfig, TempDirs)
{
    // In this style the child starts the test program anew instead of continuing a fork, so it
    // cannot inherit a list that another test has already built.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        const char* tmpdir; // null: unset
        std::vector<std::string> dirs;
    };
    // "/tmp" is always in the list, after TMPDIR when that names another directory. "/tmp/"
    // normalises to the same path and is not listed twice; an empty value counts as unset.
    const Case cases[] = {
        {"/tmp/", {"/tmp"}},
        {nullptr, {"/tmp"}},
        {"", {"/tmp"}},
        {"/var/tmp//x/..", {"/var/tmp", "/tmp"}},
    };
    const char* saved = std::getenv("TMPDIR");
    // Copied at once, because setenv() below may invalidate the text that getenv() returned.
    // Afterwards the old pointer is only compared with null, to tell unset from empty.
    const std::string restore = saved ? saved : "";
    for (const Case& c : cases) {
        if (c.tmpdir)
            setenv("TMPDIR", c.tmpdir, 1);
        else
            unsetenv("TMPDIR");
        // The comparison runs in the child, and the exit code carries its result back: 0 for equal
        // lists.
        EXPECT_EXIT(std::exit(zoneTempDirs() == c.dirs ? 0 : 1), testing::ExitedWithCode(0), "")
            << (c.tmpdir ? c.tmpdir : "(unset)");
    }
    if (saved)
        setenv("TMPDIR", restore.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

} // namespace
