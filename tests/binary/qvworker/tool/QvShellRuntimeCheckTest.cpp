/*
 * Checks the verdicts that QvShellPolicy::checkRuntime gives for command lines already split into
 * words. Each test builds a RuntimePolicy for a permission profile, and its check method splits a
 * text line with words() and passes the result on together with an optional resolver and the
 * workspace path. The tests look at the returned decision, and in one place at the start of the
 * reason, without launching the listed commands themselves. Rows that must be refused are mostly
 * paired with similar rows that must pass, so a policy that is too strict fails as well as one
 * that is too lax.
 */
#include "binary/qvworker/tool/QvShellPolicy.h"

#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Blank-separated words; single quotes group.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::string word;
    bool quoted = false;
    bool any = false;
    for (const char c : text) {
        // A quote also marks the word as started, so '' yields an empty word instead of vanishing.
        // Quotes are dropped and there is no escape: env -S 'pkill x' becomes the three words env,
        // -S and pkill x.
        if (c == '\'') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            // Runs of blanks and a trailing blank add no empty words, because a word is stored
            // only once something has started it.
            if (any)
                out.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    // The last word has no blank after it. An unclosed quote ends here too, with the rest of the
    // line as one word.
    if (any)
        out.push_back(word);
    return out;
}

// A policy whose zone root and working directory are the same temporary directory, so a relative
// operand such as "here" lies inside the zone and /etc lies outside it.
struct RuntimePolicy
{
    QvTestTempDir ws;
    QvShellPolicy policy;
    explicit RuntimePolicy(PermissionProfile profile)
    {
        QvVirtualTerminalConfig config;
        config.applyProfile(profile);
        // Set after applyProfile, so these values stand whatever the profile writes.
        config.zone.rootDir = ws.path();
        config.secretPaths = {"/etc/qv-secret"};
        policy.setConfig(config);
        policy.cwd = ws.path();
    }
    PolicyVerdict check(const std::string& line, const QvShellPolicy::ProgramResolver& resolve = {}) const
    {
        return policy.checkRuntime(words(line), resolve, ws.path());
    }
};

} // namespace

// Each wrapper of the table, and each option form, hands on the command it runs: a floor program,
// a detaching one or a real shell behind it is refused. Dropping one wrapper from the table lets
// its row through.
TEST(QvShellRuntimeCheck, EveryWrapperIsSeenThrough)
{
    // Some rows name no harmful program. "script out" and "unshare -r" start a shell when no
    // command is given, "xargs rm" takes its operands from input that the words do not show, and
    // "find . -exec {} ;" runs whatever file it finds.
    const char* const refused[] = {
        "env pkill x",
        "env -i pkill x",
        "env -u HOME -C /tmp A=1 pkill x",
        "env --unset=HOME --chdir /tmp pkill x",
        "env -S 'pkill x'",
        "env -Spkill",
        "env -S 'bash -c x'",
        "env bash -c x",
        "env bash x.sh",
        "nice -n 5 pkill x",
        "nice -5 pkill x",
        "nice --adjustment=3 pkill x",
        "ionice -c 3 -n 7 pkill x",
        "chrt -o 0 pkill x",
        "chrt -T 5 -f 10 pkill x",
        "stdbuf -o0 pkill x",
        "stdbuf --output L -e 0 pkill x",
        "taskset 0x1 pkill x",
        "taskset -c 0,1 pkill x",
        "timeout 5 pkill x",
        "timeout -s KILL -k 2 5 pkill x",
        "timeout --signal=TERM 5 pkill x",
        "time -p pkill x",
        "time -f %e -o out pkill x",
        "nohup ls",
        "setsid -f sleep 1",
        "flock lock pkill x",
        "flock -w 3 lock pkill x",
        "flock lock -c 'pkill x'",
        "setpriv --reuid 0 pkill x",
        "setpriv --nnp pkill x",
        "unshare -U pkill x",
        "unshare --map-user 0 pkill x",
        "unshare -r",
        "script -c 'pkill x'",
        "script out",
        "xargs pkill",
        "xargs -n 1 -P 2 pkill",
        "xargs -I{} pkill {}",
        "xargs rm",
        "xargs -a list ls",
        "find . -exec pkill x ;",
        "find . -execdir env nohup ls + ",
        "find . -ok rm /etc/passwd ;",
        "find . -exec {} ;",
        "command pkill x",
        "command -p pkill x",
        "exec pkill x",
        "exec -a name pkill x",
        "env nice timeout 3 stdbuf -o0 pkill x",
        "watch ls",
        "strace ls",
        "busybox rm x",
        "env sudo ls",
        "env dd if=/dev/zero of=/dev/sda",
        "env mkfs.ext4 /dev/sda1",
        "timeout 3 rm -rf /",
        "env rm -rf ../other",
        "env powershell ls",
    };
    for (PermissionProfile profile : {ProfileStandard, ProfileStrict}) {
        RuntimePolicy p(profile);
        // EXPECT rather than ASSERT, so one failing row does not hide the others; the message
        // names the profile and the row.
        for (const char* line : refused)
            EXPECT_EQ(p.check(line).decision, PolicyDeny) << permissionProfileText(profile) << ": " << line;
    }
}

TEST(QvShellRuntimeCheck, HarmlessWrappedCommandsRun)
{
    // The near misses: "command -v pkill" only looks the name up, "ionice -p 1" acts on a running
    // process, and bare "xargs" falls back to echo.
    const char* const allowed[] = {
        "env ls",
        "env -i A=1 ls",
        "nice -n 5 ls",
        "timeout 5 ls",
        "stdbuf -o0 grep x",
        "xargs echo",
        "xargs",
        "find . -name x",
        "find . -exec grep x {} ;",
        "command -v pkill",
        "ionice -p 1",
        "time ls",
    };
    RuntimePolicy p(ProfileStandard);
    for (const char* line : allowed)
        EXPECT_EQ(p.check(line).decision, PolicyAllow) << line << ": " << p.check(line).reason;
}

// Programs that delete or change metadata are judged by their operands; secrets by any operand.
TEST(QvShellRuntimeCheck, OperandsOfChangingProgramsAndSecrets)
{
    for (PermissionProfile profile : {ProfileStandard, ProfileStrict}) {
        RuntimePolicy p(profile);
        // The operand at risk moves with the form. mv is refused for an outside source, an outside
        // destination and a directory given by -t. With --reference, chmod has no mode word, so
        // its first plain operand is already a file.
        const char* const refused[] = {
            "rm /etc/hostname",
            "unlink /etc/hostname",
            "rmdir /etc",
            "mv /etc/hostname here",
            "mv here /etc/",
            "mv -t /etc here",
            "chmod 777 /etc/hostname",
            "chmod --reference=a /etc/hostname",
            "chgrp 0 /etc/hostname",
            "touch /etc/hostname",
            "touch -d 2000-01-01 /etc/hostname",
            "truncate -s 0 /etc/hostname",
            "setfattr -n user.x -v 1 /etc/hostname",
            "find /etc -delete",
            "find /etc -name x -exec rm {} ;",
            "find /etc -fprint list",
            "cat /etc/qv-secret",
            "grep -r x /etc/qv-secret/",
            "cp --target-directory=. /etc/qv-secret",
            "env cat /etc/qv-secret",
        };
        for (const char* line : refused)
            EXPECT_EQ(p.check(line).decision, PolicyDeny) << permissionProfileText(profile) << ": " << line;
        // "cat /etc/hostname" passes where "rm /etc/hostname" is refused: reading outside the zone
        // is allowed here unless the path is secret. The date after touch -d is an option value,
        // not a file to judge.
        const char* const allowed[] = {
            "rm here",
            "mv a b",
            "chmod 755 here",
            "touch -d 2000-01-01 here",
            "find . -delete",
            "cat /etc/hostname",
        };
        for (const char* line : allowed)
            EXPECT_EQ(p.check(line).decision, PolicyAllow)
                << permissionProfileText(profile) << ": " << line << ": " << p.check(line).reason;
    }
}

// Where reads are listed, an operand naming an existing file beyond them refuses the command,
// whatever program reads it; the listed places, the zones and words that name no file pass.
TEST(QvShellRuntimeCheck, OperandsBeyondListedReads)
{
    RuntimePolicy p(ProfileStandard);
    QvTestTempDir elsewhere;
    // The file must exist, since only operands naming existing files are refused by this rule;
    // without it the rows below would prove nothing.
    ASSERT_TRUE(elsewhere.save("config.json", "{}"));
    // Starts from a copy of the fixture's configuration, which keeps the zone root and the secret
    // paths while the read list is added.
    QvVirtualTerminalConfig listed = p.policy.config;
    listed.readsListed = true;
    listed.readablePaths = {"/etc"};
    p.policy.setConfig(listed);
    const std::string file = elsewhere.file("config.json");
    for (const std::string& line :
        {"cat " + file, "env cat " + file, "grep -r x " + elsewhere.path(), "cp --target-directory=. " + file}) {
        const PolicyVerdict verdict = p.check(line);
        EXPECT_EQ(verdict.decision, PolicyDeny) << line;
        // rfind with position 0 matches only at the start, so this is a prefix test. It ties the
        // refusal to the read rule, as a denial for another cause would satisfy the decision check
        // alone.
        EXPECT_EQ(verdict.reason.rfind("不能读取允许范围以外的路径: ", 0), 0u) << line << ": " << verdict.reason;
    }
    // The awk program /^x/ looks like an absolute path but names no file, and "missing" lies
    // beyond the list but does not exist, so both pass. The vector type is spelled out because the
    // list mixes literals and std::string.
    for (const std::string& line : std::vector<std::string>{
             "cat /etc/hostname", "cat here", "awk '/^x/' here", "cat " + elsewhere.file("missing")})
        EXPECT_EQ(p.check(line).decision, PolicyAllow) << line << ": " << p.check(line).reason;
}

// The file a name resolves to is judged too: a link named after nothing known still runs pkill.
TEST(QvShellRuntimeCheck, ResolvedFileCounts)
{
    RuntimePolicy p(ProfileStandard);
    const std::string link = p.ws / "p";
    ASSERT_EQ(::symlink("/bin/chown", link.c_str()), 0);
    // Only ./p resolves to a path; every other word gives an empty string, which leaves ./other
    // allowed.
    const auto resolve = [&](const std::string& word) { return word == "./p" ? link : std::string(); };
    EXPECT_EQ(p.check("./p 0 x", resolve).decision, PolicyDeny);
    EXPECT_EQ(p.check("env ./p 0 x", resolve).decision, PolicyDeny);
    EXPECT_EQ(p.check("./other", resolve).decision, PolicyAllow);
}

// Option forms do not hide a module or an install verb.
TEST(QvShellRuntimeCheck, OptionFormsHideNoSubCommand)
{
    RuntimePolicy p(ProfileStandard);
    // The verb can sit behind an option value: in "npm --prefix . install x" the dot belongs to
    // --prefix and install is the subcommand. In -mpip the module is joined to its option.
    for (const char* line : {"python3 -mpip install x", "python -m pip install x", "npm --prefix . install x",
             "npm -C dir install", "pip --isolated install x", "env pip3 install x"})
        EXPECT_EQ(p.check(line).decision, PolicyDeny) << line;
    // The same shapes with another module or verb pass, so neither -m nor npm and pip are refused
    // as such.
    for (const char* line : {"python3 -mvenv v", "npm run build", "pip list"})
        EXPECT_EQ(p.check(line).decision, PolicyAllow) << line << ": " << p.check(line).reason;
}

// Under strict, system programs run by name as the static check allows them.
TEST(QvShellRuntimeCheck, StrictJudgesNamesNotSystemPaths)
{
    RuntimePolicy p(ProfileStrict);
    // Gives each bare name a system path: ls becomes /usr/bin/ls. The bare name must still pass,
    // while typing that path as the command is denied, so the verdict depends on the word as
    // written.
    const auto resolve = [](const std::string& word) { return "/usr/bin/" + word; };
    for (const char* line : {"ls -l", "cat f", "env", "env ls"})
        EXPECT_EQ(p.check(line, resolve).decision, PolicyAllow) << line << ": " << p.check(line, resolve).reason;
    EXPECT_EQ(p.check("/usr/bin/ls", resolve).decision, PolicyDeny);
}
