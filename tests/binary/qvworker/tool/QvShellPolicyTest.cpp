/*
 * Checks which shell commands and file paths the terminal's policy lets through, comparing whole
 * verdicts, reason text included, as strings. Command tables go through one pipeline: a policy is
 * built per profile, the line is parsed by the audit parser, the critical floor judges it, and
 * only a line the floor allows reaches the program verdict. Other tests call the policy's path,
 * table and registration functions directly, some with hand-made configurations on paths that are
 * never created. The last group builds real directories with symbolic links, because there the
 * verdict depends on where a link leads. Deletions in that group are also run with the system's
 * rm, so the expectations are held against actual behaviour.
 */
#include "binary/qvworker/tool/QvShellPolicy.h"

#include "tests/binary/qvworker/tool/QvWriteHint.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// The expected strings have the form verdictText produces: decision, slash, kind, space, reason.
// Decision 0 is PolicyAllow. Equality is exact, so rewording a reason in the policy breaks these
// tests just as a changed decision does.
const std::string kNever = "1/5 特别危险的指令(提权/改账号/改系统设置/关机/分区格式化), 任何档位都禁止";
const std::string kFormat = "1/5 格式化磁盘的指令, 任何档位都禁止";
const std::string kRegistered = "0/0 已登记命令";
// Constants that end in a colon and a space are prefixes. The test appends the program as it was
// typed, so "PIP3.EXE install x" expects "PIP3.EXE install", not the normalised key.
const std::string kUnknownAllowed = "0/0 未登记的命令, 默认放行: ";
const std::string kUnknownRefused = "1/6 程序不在白名单里(allowUnknownPrograms=false): ";
const std::string kWholeManager = "1/7 禁止安装/升级依赖(只读用法请直接看文件或用程序自身的 list 子命令): ";
const std::string kInstall = "1/7 禁止安装/升级/卸载依赖(会改环境): ";
// Program paths that are allowed in a trusted directory or outside the zones are expected to carry
// this same text.
const std::string kZoneExec = "0/0 工作区内的可执行文件(执行期若不存在由 OS 报错)";
const std::string kOutsideExec = "1/6 当前策略不允许执行区域外的程序: ";
const std::string kKillPid =
    "1/5 危险用法, 不放行: kill —— kill: 不支持按 pid 杀进程(终端不跟踪进程归属, 判不出这个 pid "
    "是不是自己起的)。要限时请给 terminal_run 设 timeout_ms, 或在命令里自己加超时";

// Returns the reason without the decision and kind, because the same reason appears under two
// kinds: the deletion floor reports it as "1/5" and resolvePath as "1/1". Callers put the right
// prefix in front.
std::string unknownTarget(const std::string& target)
{
    return "目标里有变量/通配符/花括号展开, 静态审不出是哪个路径(任何档位): " + target + "。请写成确定的路径";
}

// The space stays even when the reason is empty, so a floor that has nothing to object to reads
// "0/0 " with a trailing space.
std::string verdictText(const PolicyVerdict& v)
{
    return std::to_string(v.decision) + "/" + std::to_string(v.kind) + " " + v.reason;
}

// The working directory is set to the workspace root, so relative operands in the tables are
// resolved inside the workspace. With an empty root both are empty, and the tests then pass a
// working directory of their own where a path has to be resolved.
QvShellPolicy policyFor(
    PermissionProfile profile, const std::string& root, const std::map<std::string, std::string>& programs = {})
{
    QvVirtualTerminalConfig c;
    c.applyProfile(profile);
    c.zone.rootDir = root;
    c.programs = programs;
    QvShellPolicy policy;
    policy.setConfig(c);
    policy.cwd = root;
    return policy;
}

// The terminal's order for one audited command: the floor first, then the program verdict.
std::string judge(const QvShellPolicy& policy, const std::string& line, const std::string& cwd = "")
{
    // A parse failure is returned as text and not asserted here, so it shows up as an ordinary
    // mismatch with the profile and the line in the message.
    qvsh::AuditLine audit;
    std::string error;
    if (!qvsh::auditParse(line, audit, error))
        return "audit: " + error;
    // Only the first command of the first pipeline is judged. That is why "cd sub | ls" in the
    // tables tests cd as a pipeline member and says nothing about ls.
    const qvsh::AuditCommand& command = audit.pipelines.at(0).commands.at(0);
    const PolicyVerdict floor = policy.checkCriticalFloor(command, cwd);
    // A refusal by the floor is final. An allowing floor verdict has no useful reason, so the
    // result then comes from checkExec alone.
    if (floor.decision != PolicyAllow)
        return verdictText(floor);
    return verdictText(policy.checkExec(command.argv.at(0), command.argv, cwd));
}

// One command line and the verdict expected under each profile. The line is shell text, so
// backslashes are escaped twice: four in the source are two in the line, and shell quoting leaves
// one in the argument.
struct ProfileCase
{
    std::string line;
    std::string strict;
    std::string standard;
    std::string loose;
};

// Builds the three policies once and judges each line under all of them. The policies are const,
// so no case can influence a later one, and EXPECT keeps going so that a single run lists all
// mismatches.
void expectUnderEachProfile(const std::vector<ProfileCase>& cases, const std::string& root,
    const std::map<std::string, std::string>& programs = {})
{
    const QvShellPolicy strict = policyFor(ProfileStrict, root, programs);
    const QvShellPolicy standard = policyFor(ProfileStandard, root, programs);
    const QvShellPolicy loose = policyFor(ProfileLoose, root, programs);
    for (const ProfileCase& c : cases) {
        EXPECT_EQ(judge(strict, c.line), c.strict) << "strict: " << c.line;
        EXPECT_EQ(judge(standard, c.line), c.standard) << "standard: " << c.line;
        EXPECT_EQ(judge(loose, c.line), c.loose) << "loose: " << c.line;
    }
}

// The three expectations in each row are equal, which is the point: changing the profile must not
// loosen these refusals. The sudo and shutdown rows also require that letter case, a leading
// directory and an .exe suffix make no difference to the match.
TEST(QvShellPolicy, CriticalFloorHoldsUnderEveryProfile)
{
    QvTestTempDir ws("ws");
    // The operand is appended as typed, not resolved, so "sub/../../x" appears in the reason
    // unchanged.
    const std::string outside = "1/5 禁止删除工作区外的文件(任何档位): ";
    // Operands are judged one by one: in "rm a /tmp/x" the first is fine and the second refuses
    // the command. The workspace path with "x" glued on is a sibling directory, so a plain string
    // prefix test would wrongly count it as inside. After "--" the word "-rf" is a file name in
    // the workspace. A quoted tilde is refused as well.
    const std::vector<ProfileCase> cases = {
        {"sudo ls", kNever, kNever, kNever},
        {"SUDO ls", kNever, kNever, kNever},
        {"/usr/bin/sudo ls", kNever, kNever, kNever},
        {"sudo.exe ls", kNever, kNever, kNever},
        {"C:\\\\Tools\\\\ShutDown.EXE /s", kNever, kNever, kNever},
        {"./init", kNever, kNever, kNever},
        {"reg query x", kNever, kNever, kNever},
        {"pkill -f x", kNever, kNever, kNever},
        {"mkfs.ext4 /dev/sdb1", kFormat, kFormat, kFormat},
        {"mke2fs x", kFormat, kFormat, kFormat},
        {"mkfs", kFormat, kFormat, kFormat},
        {"dd if=a of=/dev/sda", "1/5 不能往块设备写(dd of=/dev/...), 任何档位都禁止",
            "1/5 不能往块设备写(dd of=/dev/...), 任何档位都禁止", "1/5 不能往块设备写(dd of=/dev/...), 任何档位都禁止"},
        {"dd if=a of=/dev/null", "1/5 危险命令, 不放行: dd", "1/5 危险命令, 不放行: dd", "1/5 危险命令, 不放行: dd"},
        {"rm -rf /", "1/5 禁止删除根目录(任何档位): /", "1/5 禁止删除根目录(任何档位): /",
            "1/5 禁止删除根目录(任何档位): /"},
        {"rm -rf C:/", "1/5 禁止删除根目录(任何档位): C:/", "1/5 禁止删除根目录(任何档位): C:/",
            "1/5 禁止删除根目录(任何档位): C:/"},
        {"rm -rf ../other", outside + "../other", outside + "../other", outside + "../other"},
        {"rm a /tmp/x", outside + "/tmp/x", outside + "/tmp/x", outside + "/tmp/x"},
        {"rmdir sub/../../x", outside + "sub/../../x", outside + "sub/../../x", outside + "sub/../../x"},
        {"trash-put " + ws.path() + "x", outside + ws.path() + "x", outside + ws.path() + "x",
            outside + ws.path() + "x"},
        {"rm -rf build ./ " + ws.path() + "/x", kRegistered, kRegistered, kRegistered},
        {"rm -- -rf", kRegistered, kRegistered, kRegistered},
        // What an operand names at run time is unknown here, so no profile lets it through.
        {"rm -rf $x", "1/5 " + unknownTarget("$x"), "1/5 " + unknownTarget("$x"), "1/5 " + unknownTarget("$x")},
        {"rm -rf a {b,c}", "1/5 " + unknownTarget("{b,c}"), "1/5 " + unknownTarget("{b,c}"),
            "1/5 " + unknownTarget("{b,c}")},
        {"rm *.o", "1/5 " + unknownTarget("*.o"), "1/5 " + unknownTarget("*.o"), "1/5 " + unknownTarget("*.o")},
        {"/bin/rm x{1..3}", "1/5 " + unknownTarget("x{1..3}"), "1/5 " + unknownTarget("x{1..3}"),
            "1/5 " + unknownTarget("x{1..3}")},
        {"rm '~'", "1/5 " + unknownTarget("~"), "1/5 " + unknownTarget("~"), "1/5 " + unknownTarget("~")},
        {"cd [ab] | ls", "1/5 " + unknownTarget("[ab]"), "1/5 " + unknownTarget("[ab]"),
            "1/5 " + unknownTarget("[ab]")},
        {"cd sub | ls", kRegistered, kRegistered, kRegistered},
    };
    expectUnderEachProfile(cases, ws.path());

    // Without a workspace root only the root itself is kept from deletion by the floor.
    const QvShellPolicy unrooted = policyFor(ProfileLoose, "");
    // The command is built by hand because the floor's own answer is wanted here, not the one
    // after checkExec, and because judge reads argv.at(0), which would throw on the empty argument
    // list tested below.
    qvsh::AuditCommand command;
    command.argv = {"rm", "-rf", "/etc"};
    // The floor lets /etc pass when there is no root to compare with. The refusal then has to come
    // from checkExec, which DeletionNeedsWriteRightWithoutWorkspace covers.
    EXPECT_EQ(verdictText(unrooted.checkCriticalFloor(command, "/")), "0/0 ");
    command.argv = {"rm", "-rf", "/"};
    EXPECT_EQ(verdictText(unrooted.checkCriticalFloor(command, "/")), "1/5 禁止删除根目录(任何档位): /");
    command.argv = {"", "x"};
    EXPECT_EQ(verdictText(unrooted.checkCriticalFloor(command, "/")), "0/0 ");
    // An empty argument list must give the plain allow verdict, so the floor may not read the
    // program name before checking that there is one.
    command.argv.clear();
    EXPECT_EQ(verdictText(unrooted.checkCriticalFloor(command, "/")), "0/0 ");
}

// Naming a program by its path does not take it past its row. "/usr/bin/git -C /etc log" is
// refused under strict because the path lies outside the zones; standard and loose allow such
// paths, and there the git argument rule refuses it. Once nothing objects, a path gets the zone
// text and a bare name gets the registered text, as the loose column shows for apt-get.
TEST(QvShellPolicy, ProgramVerdictsUnderEachProfile)
{
    QvTestTempDir ws("ws");
    const std::string admin = "1/7 禁止调用会改系统设置的命令: ";
    // Managers such as apt-get, brew and npx are refused outside loose whatever their arguments,
    // even "--version". Managers such as pip and npm are refused only for an install verb, which
    // is compared as a whole word after normalising: "install:ci" and "C:\X\INSTALL" count,
    // "installer" does not. Denied git arguments match by prefix and anywhere on the line, so
    // "-Cx" after the commit message is caught. A denied Python module counts only when it follows
    // "-m".
    const std::vector<ProfileCase> cases = {
        {"wmic os get", admin + "wmic", admin + "wmic", admin + "wmic"},
        {"fsck", "1/5 危险命令, 不放行: fsck", "1/5 危险命令, 不放行: fsck", "1/5 危险命令, 不放行: fsck"},
        {"git -C /etc status", "1/5 参数被禁止: git -C", "1/5 参数被禁止: git -C", "1/5 参数被禁止: git -C"},
        {"git --exec-path", "1/5 参数被禁止: git --exec-path", "1/5 参数被禁止: git --exec-path",
            "1/5 参数被禁止: git --exec-path"},
        {"Git.exe log -c x", "1/5 参数被禁止: Git.exe -c", "1/5 参数被禁止: Git.exe -c", "1/5 参数被禁止: Git.exe -c"},
        {"git commit -m msg -Cx", "1/5 参数被禁止: git -Cx", "1/5 参数被禁止: git -Cx", "1/5 参数被禁止: git -Cx"},
        {"git commit -m msg", kRegistered, kRegistered, kRegistered},
        {"python3 -m pip install x", "1/5 模块被禁止: python3 -m pip", "1/5 模块被禁止: python3 -m pip",
            "1/5 模块被禁止: python3 -m pip"},
        {"python3 -m pip list", "1/5 模块被禁止: python3 -m pip", "1/5 模块被禁止: python3 -m pip",
            "1/5 模块被禁止: python3 -m pip"},
        {"python -m venv .venv", kRegistered, kRegistered, kRegistered},
        {"python -c 'import pip' pip -m", kRegistered, kRegistered, kRegistered},
        {"pip install x", kInstall + "pip install", kInstall + "pip install", kRegistered},
        {"PIP3.EXE install x", kInstall + "PIP3.EXE install", kInstall + "PIP3.EXE install", kRegistered},
        {"pip -q C:\\\\X\\\\INSTALL", kInstall + "pip install", kInstall + "pip install", kRegistered},
        {"npm install:ci x", kInstall + "npm install:ci", kInstall + "npm install:ci", kRegistered},
        {"npm i x", kInstall + "npm i", kInstall + "npm i", kRegistered},
        {"npm ci", kInstall + "npm ci", kInstall + "npm ci", kRegistered},
        {"go get x", kInstall + "go get", kInstall + "go get", kRegistered},
        {"go mod tidy", kInstall + "go mod", kInstall + "go mod", kRegistered},
        {"cargo add serde", kInstall + "cargo add", kInstall + "cargo add", kRegistered},
        {"uv sync", kInstall + "uv sync", kInstall + "uv sync", kRegistered},
        {"yarn set version x", kInstall + "yarn set", kInstall + "yarn set", kRegistered},
        {"pnpm dlx x", kInstall + "pnpm dlx", kInstall + "pnpm dlx", kRegistered},
        {"conda create -n x", kInstall + "conda create", kInstall + "conda create", kRegistered},
        {"poetry add x", kInstall + "poetry add", kInstall + "poetry add", kRegistered},
        {"bun.exe upgrade", kInstall + "bun.exe upgrade", kInstall + "bun.exe upgrade", kRegistered},
        {"npm run build", kRegistered, kRegistered, kRegistered},
        {"npm --version", kRegistered, kRegistered, kRegistered},
        {"npm", kRegistered, kRegistered, kRegistered},
        {"npm installer", kRegistered, kRegistered, kRegistered},
        {"pip list", kRegistered, kRegistered, kRegistered},
        {"go build", kRegistered, kRegistered, kRegistered},
        {"cargo build", kRegistered, kRegistered, kRegistered},
        {"uv run app.py", kRegistered, kRegistered, kRegistered},
        {"apt-get --version", kWholeManager + "apt-get", kWholeManager + "apt-get", kRegistered},
        {"brew list", kWholeManager + "brew", kWholeManager + "brew", kRegistered},
        {"apt list", kWholeManager + "apt", kWholeManager + "apt", kRegistered},
        {"npx tsc", kWholeManager + "npx", kWholeManager + "npx", kRegistered},
        {"MSIEXEC.exe /i x", kWholeManager + "MSIEXEC.exe", kWholeManager + "MSIEXEC.exe", kRegistered},
        {"curl -O x", "1/7 禁止从网络下载(策略未放行): curl", kRegistered, kRegistered},
        {"wget.exe x", "1/7 禁止从网络下载(策略未放行): wget.exe", kRegistered, kRegistered},
        {"eval x", kUnknownRefused + "eval", kUnknownAllowed + "eval", kUnknownAllowed + "eval"},
        {"rmtrash x", kUnknownRefused + "rmtrash", kUnknownAllowed + "rmtrash", kUnknownAllowed + "rmtrash"},
        {"mapfile", kUnknownRefused + "mapfile", kUnknownAllowed + "mapfile", kUnknownAllowed + "mapfile"},
        {"kill 1234", kKillPid, kKillPid, kKillPid},
        {"kill -9 %1", kKillPid, kKillPid, kKillPid},
        {"kill -l", kRegistered, kRegistered, kRegistered},
        {"install -m 755 a b", kRegistered, kRegistered, kRegistered},
        {"[ -f x ]", kRegistered, kRegistered, kRegistered},
        {"shopt -s nullglob", kRegistered, kRegistered, kRegistered},
        {"./build/app", kZoneExec, kZoneExec, kZoneExec},
        {"build\\\\app.exe -C", kZoneExec, kZoneExec, kZoneExec},
        {"/usr/bin/env", kOutsideExec + "/usr/bin/env", kZoneExec, kZoneExec},
        {"/usr/bin/apt-get install x", kOutsideExec + "/usr/bin/apt-get", kWholeManager + "/usr/bin/apt-get",
            kZoneExec},
        {"/usr/bin/git -C /etc log", kOutsideExec + "/usr/bin/git", "1/5 参数被禁止: /usr/bin/git -C",
            "1/5 参数被禁止: /usr/bin/git -C"},
        {"./tools/pip install x", kInstall + "./tools/pip install", kInstall + "./tools/pip install", kZoneExec},
        {"/usr/bin/fsck", kOutsideExec + "/usr/bin/fsck", "1/5 危险命令, 不放行: /usr/bin/fsck",
            "1/5 危险命令, 不放行: /usr/bin/fsck"},
    };
    expectUnderEachProfile(cases, ws.path());
}

// Calls checkExec directly with literal paths; nothing is created on disk, so the verdicts come
// from the zones and their access bits.
TEST(QvShellPolicy, ProgramPathsByZoneAndExecuteRight)
{
    QvVirtualTerminalConfig c;
    c.applyProfile(ProfileStandard);
    c.zone.rootDir = "/ws";
    // The second member says whether the directory may be written: ResolvesAndChecksPaths refuses
    // a write below an entry with false and allows one below an entry with true. Running programs
    // does not need it, as the next two checks show.
    c.zone.trustedDirs = {{"/opt/sdk", false}};
    QvShellPolicy policy;
    policy.setConfig(c);
    EXPECT_EQ(verdictText(policy.checkExec("/opt/sdk/bin/tool")), kZoneExec);
    // A relative program path is resolved against the directory passed in: "bin/tool" from
    // /opt/sdk is /opt/sdk/bin/tool and so lies in the trusted directory.
    EXPECT_EQ(verdictText(policy.checkExec("bin/tool", {"bin/tool"}, "/opt/sdk")), kZoneExec);

    // A zone whose bits lack execute refuses whatever the profile's path switch says.
    c.trustedAccess = AccessRead;
    c.workspaceAccess = AccessRead | AccessWrite;
    policy.setConfig(c);
    EXPECT_EQ(
        verdictText(policy.checkExec("/opt/sdk/bin/tool")), "1/6 当前策略不允许执行授信目录的程序: /opt/sdk/bin/tool");
    // The reason names the resolved path. No working directory has been set yet, so "./a.out"
    // starts from the root and becomes /ws/a.out.
    EXPECT_EQ(verdictText(policy.checkExec("./a.out")), "1/6 当前策略不允许执行工作区的程序: /ws/a.out");
    policy.cwd = "/ws/sub";
    // The parent step is resolved before the zone is chosen: from /ws/sub this is again /ws/a.out.
    EXPECT_EQ(verdictText(policy.checkExec("../a.out")), "1/6 当前策略不允许执行工作区的程序: /ws/a.out");
    // Only the workspace and trusted bits were reduced, so a path outside both zones still runs
    // under the standard profile.
    EXPECT_EQ(verdictText(policy.checkExec("/usr/bin/env")), kZoneExec);
    // An empty name is neither a path nor a key in the table, so it falls through to the
    // unknown-program verdict with nothing after the prefix.
    EXPECT_EQ(verdictText(policy.checkExec("")), kUnknownAllowed);
}

// With no workspace root the floor guards only the root directory, so these refusals come from the
// program verdict, which asks for the write right on each target. The flags choose the wording:
// "-rf" and "-fR" give the directory text, "-rfv" the file text, and all are refused.
TEST(QvShellPolicy, DeletionNeedsWriteRightWithoutWorkspace)
{
    const QvShellPolicy policy = policyFor(ProfileStandard, "");
    EXPECT_EQ(judge(policy, "rm /etc/passwd", "/"), "1/5 危险用法, 不放行: rm —— 不能删除没有写权限的文件");
    EXPECT_EQ(judge(policy, "rm -fR /etc", "/"), "1/5 危险用法, 不放行: rm —— 不能递归删除没有写权限的目录");
    EXPECT_EQ(judge(policy, "rm -rfv /etc", "/"), "1/5 危险用法, 不放行: rm —— 不能删除没有写权限的文件");
    EXPECT_EQ(judge(policy, "rm -rf /tmp/x", "/"), "1/5 危险用法, 不放行: rm —— 不能递归删除没有写权限的目录");
    QvShellPolicy terminal = policy;
    QvVirtualTerminalConfig c = terminal.config;
    // Naming a private temporary directory makes that subtree writable, while the rest of /tmp
    // stays refused as the check before shows. /dev/null is accepted as a target too.
    c.privateTemp = "/tmp/qv-terminal-1";
    terminal.setConfig(c);
    EXPECT_EQ(judge(terminal, "rm -rf /tmp/qv-terminal-1/x /dev/null", "/"), kRegistered);
}

// Each configured entry files a row under its name and under the file name of its path, both
// normalised. "MyTool" thus answers to "mytool" and "mytool-2". Entries with an empty name or an
// empty path add nothing, and neither does "ls", whose name already has a row: "y" stays unknown.
TEST(QvShellPolicy, ConfiguredProgramsAddRowsAndMayTakeOverKeys)
{
    const std::map<std::string, std::string> programs = {
        {"MyTool", "/opt/t/bin/mytool-2"}, {"mygit", "C:\\bin\\Git.exe"}, {"", "/x"}, {"empty", ""}, {"ls", "/x/y"}};
    QvTestTempDir ws("ws");
    const std::vector<ProfileCase> cases = {
        {"mytool x", kRegistered, kRegistered, kRegistered},
        {"mytool-2 x", kRegistered, kRegistered, kRegistered},
        {"MYTOOL-2.EXE", kRegistered, kRegistered, kRegistered},
        // The row of "mygit" now answers for "git": the git prefixes no longer apply.
        {"git -C /etc status", kRegistered, kRegistered, kRegistered},
        {"empty", kUnknownRefused + "empty", kUnknownAllowed + "empty", kUnknownAllowed + "empty"},
        {"y", kUnknownRefused + "y", kUnknownAllowed + "y", kUnknownAllowed + "y"},
    };
    expectUnderEachProfile(cases, ws.path(), programs);

    const QvShellPolicy policy = policyFor(ProfileStrict, ws.path(), programs);
    // The 234 default keys plus "mytool", "mytool-2" and "mygit". The key "git" is taken over
    // rather than added, so it does not raise the count.
    EXPECT_EQ(policy.programTable.size(), 237u);
    const ProgramSpec& mytool = policy.programTable.at("mytool-2");
    EXPECT_EQ(mytool.name, "mytool");
    EXPECT_EQ(mytool.aliases, std::vector<std::string>{"mytool-2"});
    EXPECT_EQ(mytool.category, CmdCategory::DevTool);
    EXPECT_EQ(policy.programTable.at("git").name, "mygit");
    EXPECT_EQ(policy.programTable.at("ls").aliases, std::vector<std::string>{"ls"});
    const std::vector<std::string> names = policy.availablePrograms();
    // Row names are listed, not keys: the 232 default names gain "mytool" and "mygit" and lose
    // "git", because the key "git" now leads to the row named "mygit".
    EXPECT_EQ(names.size(), 233u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "git"), 0);

    // A later configuration replaces the record but keeps the rows.
    QvShellPolicy again = policy;
    QvVirtualTerminalConfig plain;
    again.setConfig(plain);
    EXPECT_TRUE(again.config.programs.empty());
    EXPECT_EQ(again.programTable.size(), 237u);
}

// Pins the size and content of the built-in table. Adding, removing or reclassifying a program has
// to change the totals here, and the counts in ConfiguredProgramsAddRowsAndMayTakeOverKeys move
// with them.
TEST(QvShellPolicy, DefaultTableCountsAndCategories)
{
    const QvShellPolicy policy;
    EXPECT_EQ(policy.config.profile, ProfileStandard);
    EXPECT_TRUE(policy.config.allowUnknownPrograms);
    EXPECT_FALSE(policy.config.allowPackageManager);
    EXPECT_TRUE(policy.config.allowNetwork);
    EXPECT_FALSE(policy.config.strictProgramPaths);
    EXPECT_TRUE(policy.config.zone.rootDir.empty());

    EXPECT_EQ(policy.programTable.size(), 234u);
    // Counts keys, not programs, so an alias with a key of its own counts again. The six totals
    // below add up to the 234 keys: 25 + 107 + 41 + 2 + 15 + 44.
    std::map<CmdCategory, int> byKey;
    for (const auto& [key, row] : policy.programTable) {
        ++byKey[row.category];
        // Keys must be stored in the form programKey yields, since a lookup with a normalised name
        // would miss any other spelling.
        EXPECT_EQ(qvsh::programKey(key), key);
        // The row found under a program's own name must carry that name, which proves that no
        // default program lost its main key to another one's alias.
        EXPECT_EQ(policy.programTable.at(qvsh::programKey(row.name)).name, row.name) << key;
    }
    EXPECT_EQ(byKey[CmdCategory::DevTool], 25);
    EXPECT_EQ(byKey[CmdCategory::ShellCmd], 107);
    EXPECT_EQ(byKey[CmdCategory::PackageManager], 41);
    EXPECT_EQ(byKey[CmdCategory::Network], 2);
    EXPECT_EQ(byKey[CmdCategory::SystemAdmin], 15);
    EXPECT_EQ(byKey[CmdCategory::Dangerous], 44);

    const std::vector<std::string> names = policy.availablePrograms();
    // Two fewer than the keys, because "python3" and "pip3" are second keys of the rows named
    // "python" and "pip".
    EXPECT_EQ(names.size(), 232u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::count(names.begin(), names.end(), "python"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "python3"), 0);
    EXPECT_EQ(policy.programTable.at("python3").name, "python");
    EXPECT_EQ(policy.programTable.at("pip3").name, "pip");

    const ProgramSpec& git = policy.programTable.at("git");
    // Aliases keep their full spelling in the row although "git.exe" and "git" normalise to the
    // same key.
    EXPECT_EQ(git.aliases, (std::vector<std::string>{"git.exe", "git"}));
    // These are prefixes, so "--exec" is what refuses "--exec-path" in the verdict table above.
    EXPECT_EQ(
        git.deniedArgPrefixes, (std::vector<std::string>{"-C", "--exec", "-c", "--upload-pack", "--upload-archive"}));
    const ProgramSpec& python = policy.programTable.at("python");
    EXPECT_EQ(python.aliases, (std::vector<std::string>{"python.exe", "python", "python3"}));
    EXPECT_EQ(python.deniedModules, std::vector<std::string>{"pip"});
    const ProgramSpec& go = policy.programTable.at("go");
    // ASSERT and not EXPECT, because front() and back() on an empty vector are undefined.
    ASSERT_EQ(go.installVerbs.size(), 32u);
    EXPECT_EQ(go.installVerbs.front(), "install");
    EXPECT_EQ(go.installVerbs.back(), "mod");
    EXPECT_EQ(policy.programTable.at("pip3").aliases, (std::vector<std::string>{"pip.exe", "pip", "pip3.exe", "pip3"}));
    EXPECT_EQ(policy.programTable.at("apt-get").aliases, (std::vector<std::string>{"apt-get", "apt-get.exe"}));
    // Without install verbs there is nothing to tell a harmless use from an installing one, so the
    // whole program is refused when package managers are not allowed.
    EXPECT_TRUE(policy.programTable.at("apt-get").installVerbs.empty());
    EXPECT_EQ(policy.programTable.at("wmic").aliases, (std::vector<std::string>{"wmic", "wmic.exe"}));
    EXPECT_EQ(policy.programTable.at("cc").aliases, std::vector<std::string>{"cc"});
    EXPECT_EQ(policy.programTable.at("curl").category, CmdCategory::Network);
    EXPECT_EQ(policy.programTable.at("[[").category, CmdCategory::ShellCmd);
    EXPECT_EQ(policy.programTable.at("shopt").category, CmdCategory::ShellCmd);
    EXPECT_EQ(policy.programTable.at("mkfs.ext4").category, CmdCategory::Dangerous);
    // A bare name without a row can only get the unknown-program verdict from checkExec, as the
    // eval and mapfile rows above show: refused under strict, allowed otherwise.
    for (const char* none : {"doas", "runas", "ip6tables", "firewall-cmd", "wipefs", "format", "diskpart", "eval",
             "exec", "trap", "alias", "let", "mapfile", "trash"})
        EXPECT_EQ(policy.programTable.count(none), 0u) << none;

    EXPECT_TRUE(policy.isDeleteCommand("trash-put"));
    EXPECT_FALSE(policy.isDeleteCommand("unlink"));
}

TEST(QvShellPolicy, AddProgramReplacesEveryCopyOfARow)
{
    // The sink must exist before the policy, since the default table is filled during construction
    // and its warnings would otherwise be missed.
    QvTestLogSink log;
    QvShellPolicy policy;
    EXPECT_TRUE(log.records().empty()) << "the default table files no key twice";
    // "Tool.exe" normalises to the program's own key, so this files three keys: "tool", "t2" and
    // "t3".
    policy.addProgram("tool", {"Tool.exe", "t2", "T3.EXE"}, CmdCategory::Network, {"-x"}, {}, {});
    ASSERT_EQ(policy.programTable.count("tool"), 1u);
    EXPECT_EQ(policy.programTable.at("t3").name, "tool");
    EXPECT_EQ(policy.programTable.at("t2").deniedArgPrefixes, std::vector<std::string>{"-x"});
    // An alias that another program holds is taken over.
    policy.addProgram("other", {"t2"}, CmdCategory::Dangerous, {}, {}, {});
    // ASSERT guards the indexing of the first record below.
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, QvLogLevel::Warning);
    EXPECT_EQ(
        log.records()[0].text, "addProgram: 别名 ' \"t2\" ' 已被程序 ' \"tool\" ' 占用, 现被 ' \"other\" ' 静默覆盖");
    // A takeover moves a single key. "t2" now leads to "other", while "t3" still finds the row of
    // "tool".
    EXPECT_EQ(policy.programTable.at("t2").name, "other");
    EXPECT_EQ(policy.programTable.at("t3").name, "tool");
    policy.addProgram("tool", {"t3"}, CmdCategory::DevTool, {}, {}, {});
    EXPECT_EQ(log.records().size(), 1u) << "re-registering a program takes over its own keys silently";
    EXPECT_EQ(policy.programTable.at("tool").category, CmdCategory::DevTool);
    // Registering a program again replaces its row under each key it names, so "t3" must show the
    // new alias list and not the old one with "t2".
    EXPECT_EQ(policy.programTable.at("t3").aliases, std::vector<std::string>{"t3"});
    // The lookup normalises "T2" to the key taken over above, so the category of "other" decides,
    // while the reason keeps the spelling that was typed.
    EXPECT_EQ(verdictText(policy.checkExec("T2", {"T2"}, "")), "1/5 危险命令, 不放行: T2");
}

// Kind 1 stands for a path that cannot be used at all, kind 2 for a refused read and kind 4 for a
// refused write. Reading outside the zones is allowed under the standard profile, writing is not,
// apart from the private temporary directory and /dev/null.
TEST(QvShellPolicy, ResolvesAndChecksPaths)
{
    QvVirtualTerminalConfig c;
    c.applyProfile(ProfileStandard);
    c.zone.rootDir = "/ws";
    c.zone.trustedDirs = {{"/opt/sdk", false}, {"/data", true}};
    c.privateTemp = "/tmp/qv-terminal-1";
    QvShellPolicy policy;
    policy.setConfig(c);
    policy.cwd = "/ws/sub";
    // An empty cwd falls back to the policy's own /ws/sub, and an empty path means that base
    // itself. Note "../x" from /ws/a: resolvePath refuses it although /ws/x would be in the
    // workspace, whereas checkExec resolves "../a.out" from /ws/sub.
    const struct
    {
        const char* path;
        bool write;
        const char* cwd;
        bool ok;
        const char* resolved;
        std::string verdict;
    } cases[] = {
        {"out.txt", true, "", true, "/ws/sub/out.txt", "0/0 区域: 工作区"},
        {"", false, "", true, "/ws/sub", "0/0 区域: 工作区"},
        {".", false, "/ws/a", true, "/ws/a", "0/0 区域: 工作区"},
        {"../x", false, "/ws/a", false, "", "1/1 路径越界，不能超出所在分区的根: ../x"},
        {"/etc/hosts", false, "", true, "/etc/hosts", "0/0 区域: 区域外"},
        {"/etc/x", true, "", false, "", "1/4 当前策略不允许写区域外" + kWriteHint + "/etc/x"},
        {"/opt/sdk/lib", false, "", true, "/opt/sdk/lib", "0/0 区域: 授信目录"},
        {"/opt/sdk/log", true, "", false, "", "1/4 当前策略不允许写授信目录" + kWriteHint + "/opt/sdk/log"},
        {"/data/x", true, "", true, "/data/x", "0/0 区域: 授信目录"},
        {"/tmp/./x", true, "", false, "", "1/4 当前策略不允许写区域外" + kWriteHint + "/tmp/x"},
        {"/tmp/qv-terminal-1/./x", true, "", true, "/tmp/qv-terminal-1/x", "0/0 区域: 区域外"},
        {"/dev/null", true, "", true, "/dev/null", "0/0 区域: 区域外"},
        {"{a,b}", false, "", false, "", "1/1 " + unknownTarget("{a,b}")},
        {"x[1].log", true, "", false, "", "1/1 " + unknownTarget("x[1].log")},
        {"~/x", false, "", false, "", "1/1 " + unknownTarget("~/x")},
    };
    for (const auto& k : cases) {
        // Both outputs start with junk, so a success that forgets to set the path or to clear an
        // old error is noticed. On refusal the path is not checked, only that the error repeats
        // the verdict's reason.
        std::string resolved = "untouched";
        PolicyVerdict verdict;
        std::string error = "stale";
        EXPECT_EQ(policy.resolvePath(k.path, k.write, resolved, verdict, error, k.cwd), k.ok) << k.path;
        EXPECT_EQ(verdictText(verdict), k.verdict) << k.path;
        if (k.ok) {
            EXPECT_EQ(resolved, k.resolved) << k.path;
            EXPECT_EQ(error, "") << k.path;
        } else {
            EXPECT_EQ(error, verdict.reason) << k.path;
        }
    }

    EXPECT_EQ(verdictText(policy.checkRead("/etc//hosts")), "0/0 区域: 区域外");
    EXPECT_EQ(verdictText(policy.checkWrite("/ws/a")), "0/0 可写, 区域: 工作区");
    // The path is normalised before it is judged, and the reason shows the result: /etc/../etc/x
    // is reported as /etc/x.
    EXPECT_EQ(verdictText(policy.checkWrite("/etc/../etc/x")), "1/4 当前策略不允许写区域外" + kWriteHint + "/etc/x");
    QvVirtualTerminalConfig secret = c;
    secret.secretPaths = {"/ws/key.pem"};
    // A secret path is refused for reading and writing even inside the workspace, where both are
    // otherwise allowed. The static functions take the configuration as an argument, so the policy
    // object keeps its own.
    EXPECT_EQ(
        verdictText(QvShellPolicy::checkReadIn(secret, "/ws/key.pem")), "1/2 当前策略不允许读工作区: /ws/key.pem");
    EXPECT_EQ(verdictText(QvShellPolicy::checkWriteIn(secret, "/ws/key.pem")),
        "1/4 当前策略不允许写工作区" + kWriteHint + "/ws/key.pem");

    // A known directory whose name looks like expansion is no unknown target; a path below it is.
    c.zone.rootDir = "/ws[1]";
    policy.setConfig(c);
    policy.cwd = "/ws[1]/{a,b}";
    // Only the path as typed is searched for expansion characters, not the base it is joined to:
    // "x" passes although the base is /ws[1]/{a,b}. A typed path with such characters passes only
    // if it is exactly the root or the working directory, so /ws[1]/x is refused.
    const struct
    {
        const char* path;
        bool ok;
    } named[] = {{"", true}, {"/ws[1]", true}, {"/ws[1]/{a,b}", true}, {"x", true}, {"/ws[1]/{a,b}/x", false},
        {"/ws[1]/x", false}, {"x?", false}};
    for (const auto& k : named) {
        std::string resolved;
        PolicyVerdict verdict;
        std::string error;
        EXPECT_EQ(policy.resolvePath(k.path, false, resolved, verdict, error, ""), k.ok) << k.path;
        if (!k.ok) {
            EXPECT_EQ(verdictText(verdict), "1/1 " + unknownTarget(k.path)) << k.path;
        }
    }

    const QvShellPolicy unconfigured;
    std::string resolved;
    PolicyVerdict verdict;
    std::string error;
    // With neither a root nor a working directory a relative path has no base, so it must fail
    // with a reason instead of being resolved against the process's directory.
    EXPECT_FALSE(unconfigured.resolvePath("x", false, resolved, verdict, error, ""));
    EXPECT_EQ(verdictText(verdict), "1/1 工作区未配置");
    EXPECT_EQ(error, "工作区未配置");
}

// The base is the first one set of three: the argument, the policy's working directory, the
// workspace root. The argument is returned as it is, even when it lies outside the workspace as
// "/b" does.
TEST(QvShellPolicy, EffectiveBase)
{
    QvShellPolicy policy;
    EXPECT_EQ(policy.effectiveBase(""), "");
    QvVirtualTerminalConfig c;
    c.zone.rootDir = "/ws";
    policy.setConfig(c);
    EXPECT_EQ(policy.effectiveBase(""), "/ws");
    policy.cwd = "/ws/a";
    EXPECT_EQ(policy.effectiveBase(""), "/ws/a");
    EXPECT_EQ(policy.effectiveBase("/b"), "/b");
}

// A workspace with links inside it, one leading out and one staying in, next to a directory
// outside it; every deletion is also run with the real rm on a fresh copy.
class QvShellPolicyLinks : public ::testing::Test
{
protected:
    // ASSERT leaves only this function, not the calling test, so a failed setup is reported but
    // the test body still goes on.
    void build(const QvTestTempDir& dir) const
    {
        // Relative link targets count from the link's own directory, so ws/out leads to the
        // outside directory next to ws. "abs" covers an absolute target, and "wslink" lets a test
        // use a workspace root that is itself a link.
        ASSERT_EQ(dir.shell("mkdir -p ws/sub/d outside/d && touch ws/sub/f ws/sub/d/f outside/f outside/d/f"
                            " && ln -s sub ws/in && ln -s ../outside ws/out && ln -s \"$PWD/outside/d\" ws/abs"
                            " && ln -s ws wslink"),
            0);
    }
};

TEST_F(QvShellPolicyLinks, DeletionFloorFollowsLinksThatLeadOut)
{
    const std::string outsideText = "1/5 禁止删除工作区外的文件(任何档位): ";
    // The refused column follows the system's path walk, not the text. "out/../outside" reads like
    // an entry of the workspace, but the walk enters the outside directory first, and its parent
    // is the directory that holds ws, so the real outside directory would be deleted.
    const struct
    {
        const char* operand;
        bool refused;
    } cases[] = {
        {"out", false}, // removes the link only
        {"abs", false},
        {"out/", true}, // through the link: what it points to
        {"out/.", true},
        {"out/f", true},
        {"out/d/f", true},
        {"abs/f", true},
        {"in/f", false},
        {"in/", false},
        {"in/d", false},
        {"sub/../in/d/f", false},
        // Lexically the workspace's own entries; the system climbs out of the link's target.
        {"out/../sub", true},
        {"out/../outside", true},
    };
    // The second root is a link to the first. Targets then resolve to paths below ws, so the root
    // has to be resolved too, or the workspace's own files would count as outside.
    for (const char* root : {"ws", "wslink"}) {
        for (const auto& c : cases) {
            // A fresh tree for each operand, because the rm below destroys parts of it.
            QvTestTempDir dir("links");
            build(dir);
            const QvShellPolicy policy = policyFor(ProfileLoose, dir / root);
            qvsh::AuditCommand command;
            command.argv = {"rm", "-rf", c.operand};
            const PolicyVerdict verdict = policy.checkCriticalFloor(command, "");
            EXPECT_EQ(verdictText(verdict), c.refused ? outsideText + c.operand : "0/0 ") << root << " " << c.operand;

            // The oracle: whatever real rm changes outside the workspace must have been refused.
            dir.shell(std::string("cd ws && rm -rf ") + c.operand + " 2>/dev/null");
            // These two files lie only outside the workspace, so either one missing means that rm
            // went through a link.
            const bool reachedOutside =
                !std::filesystem::exists(dir / "outside/f") || !std::filesystem::exists(dir / "outside/d/f");
            // The check works one way only: refusing something rm would not have done is fine
            // here. The exact verdict is already pinned above.
            EXPECT_TRUE(verdict.decision != PolicyAllow || !reachedOutside)
                << "rm -rf " << c.operand << " deleted outside the workspace";
        }
    }
}

// A write is judged at the place the link leads to, a read by the path as written: "etc/x" is
// refused for writing as /etc/x but read as part of the workspace.
TEST_F(QvShellPolicyLinks, WritesAreJudgedWhereLinksLead)
{
    QvTestTempDir dir("links");
    build(dir);
    // The third link points to a file that does not exist. Writing through it would create the
    // file outside, so its target has to be judged as well.
    ASSERT_EQ(dir.shell("ln -s /etc ws/etc && ln -s /etc/hostname ws/host && ln -s ../outside/new ws/dangling"), 0);
    // The scratch directory stands for the terminal's own temporary directory, which is writable.
    auto withTemp = [&](QvShellPolicy policy) {
        QvVirtualTerminalConfig c = policy.config;
        c.privateTemp = dir.path();
        policy.setConfig(c);
        return policy;
    };
    const QvShellPolicy policy = withTemp(policyFor(ProfileStandard, dir / "ws"));
    const struct
    {
        const char* path;
        bool write;
        std::string verdict;
    } cases[] = {
        {"etc/x", true, "1/4 当前策略不允许写区域外" + kWriteHint + "/etc/x"},
        {"host", true, "1/4 当前策略不允许写区域外" + kWriteHint + "/etc/hostname"},
        {"etc/x", false, "0/0 区域: 工作区"},
        {"in/new", true, "0/0 区域: 工作区"},
        {"out/f", true, "0/0 区域: 区域外"},
        {"dangling", true, "0/0 区域: 区域外"},
    };
    for (const auto& c : cases) {
        std::string resolved;
        PolicyVerdict verdict;
        std::string error;
        const bool ok = policy.resolvePath(c.path, c.write, resolved, verdict, error, "");
        EXPECT_EQ(verdictText(verdict), c.verdict) << c.path;
        EXPECT_EQ(ok, verdict.decision == PolicyAllow) << c.path;
        if (ok) {
            // The returned path is still the one through the link. Only the verdict uses the
            // link's target.
            EXPECT_EQ(resolved, dir / "ws/" + c.path) << c.path;
        }
    }
    EXPECT_EQ(verdictText(policy.checkWrite(dir / "ws/etc/passwd")),
        "1/4 当前策略不允许写区域外" + kWriteHint + "/etc/passwd");
    // Deleting where the link leads needs the write right there.
    const QvShellPolicy unrooted = withTemp(policyFor(ProfileStandard, ""));
    EXPECT_EQ(judge(unrooted, "rm etc/passwd", dir / "ws"), "1/5 危险用法, 不放行: rm —— 不能删除没有写权限的文件");
    EXPECT_EQ(judge(unrooted, "rm -rf etc/", dir / "ws"), "1/5 危险用法, 不放行: rm —— 不能递归删除没有写权限的目录");
    // Without a trailing slash rm removes the link itself, which lies in the writable scratch
    // directory. With the slash, as in the line before, the target is /etc and the command is
    // refused.
    EXPECT_EQ(judge(unrooted, "rm etc", dir / "ws"), kRegistered);
}

} // namespace
