/*
 * Runs short scripts through the shell and compares their output and exit status, mostly to pin
 * down its builtins. qvTestShellExec resets the shell's state in a given directory before each
 * script, so one QvShell can serve many of them. The option parser is called directly, without a
 * script. The zone test also looks at the file system, because a refused write or deletion must
 * leave no trace there.
 */
#include "QvCore/QvFileInfo.h"
#include "binary/qvworker/tool/QvShell.h"
#include "tests/binary/qvworker/tool/QvShellExec.h"
#include "tests/binary/qvworker/tool/QvZoneDirs.h"
#include "tests/common/QvTestFile.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

TEST(QvShellBuiltins, OutputAndStatus)
{
    QvTestTempDir dir("qvbuiltin");
    qvTestWriteFile(dir.path() + "/file.txt", "x");
    // `return 4` ends the file early, so "no" is not printed and 4 becomes the status of `source`,
    // while v stays set for the calling script.
    qvTestWriteFile(dir.path() + "/lib.sh", "echo sourced $1; v=set; return 4; echo no");
    qvTestWriteFile(dir.path() + "/self.sh", "source self.sh");
    // Some rows hinge on order. `let` takes its status from its last expression, so `let 1 0`
    // gives 1 and `let 0 1` gives 0. The DEBUG trap fires before `echo a` and once more before the
    // `trap - DEBUG` that removes it, but not before `echo b`.
    const struct
    {
        const char* script;
        const char* output;
        // This is the status of the whole script, so rows ending in `echo $?` expect 0 here and
        // show the builtin's own status in the output.
        int status;
    } cases[] = {
        {"cd /tmp; pwd; cd /; echo $PWD $OLDPWD", "/tmp\n/ /tmp\n", 0},
        {"cd /tmp; cd -; cd /nonexistent; echo $?",
            "DIR\n"
            "cd: /nonexistent: No such file or directory\n1\n",
            0},
        {"cd file.txt; echo $? $PWD", "cd: file.txt: No such file or directory\n1 DIR\n", 0},
        {"cd /tmp; cd ..; echo $PWD", "/\n", 0},
        {"pushd /tmp; popd; popd", "/tmp DIR\nDIR\npopd: 目录栈是空的\n", 1},
        {"set -o errexit -o pipefail; false | true; echo $?", "1\n", 0},
        {"set -e; set +e; false; echo on; set a b; echo $1$2 $#", "on\nab 2\n", 0},
        {"shift 3; echo $?", "shift: 3: shift count out of range\n1\n", 0},
        {"declare -i n=2+3; echo $n; f() { declare x=1; }; x=0; f; echo $x; declare y; echo ${y-unset}",
            "5\n0\nunset\n", 0},
        {"readonly r=1; declare r=2; echo $r; readonly a=(x y); echo ${a[1]}", "2\ny\n", 0},
        {"read a b <<< '  one two three  '; echo \"$a|$b\"; read <<< ' t '; echo \"$REPLY\"", "one|two three\nt\n", 0},
        {"printf 'a\\n\\nb\\n' | { mapfile -t lines; echo ${#lines[@]} ${lines[1]}; }", "2 b\n", 0},
        {"type cd if; type -t break; echo $?", "cd is a shell builtin\nif is a shell keyword\n1\n", 0},
        {"which nosuch; command -v cd; f() { echo ran f; }; command f", "nosuch: not found\ncd\nf: command not found\n",
            127},
        {"exit 300", "", 300},
        {"false; exit", "", 1},
        {"break 0; echo $?", "break: 0: loop count out of range\n1\n", 0},
        {"alias ll='ls -l'; alias; unalias ll; alias", "alias ll='ls -l'\n", 0},
        {"alias 'q=\"a b\"'; alias", "alias q='a b'\n", 0},
        {"kill -9; echo $?", "0\n", 0},
        {"eval if; echo after", "", 2},
        {"source lib.sh arg; echo $? $v", "sourced\n4 set\n", 0},
        {"source missing.sh; echo $?", "source: 文件不存在: DIR/missing.sh\n1\n", 0},
        {"source; echo $?", "source: 缺少文件名\n1\n", 0},
        {"let 0; echo $?; let 1 0; echo $?; let 0 1; echo $?", "1\n1\n0\n", 0},
        {"trap 'echo trap $LINENO' DEBUG; echo a; trap - DEBUG; echo b", "trap 1\na\ntrap 1\nb\n", 0},
        {"shopt -s nullglob; echo none*; echo end", "\nend\n", 0},
        {"exec true; echo no", "", 0},
        {"getopts; echo $?; jobs; wait; umask; echo ok", "1\nok\n", 0},
        {"x=5; unset x; echo ${x-gone}; local l=1; echo $l", "gone\n1\n", 0},
        {"export -n PATH; export E=1; echo $E", "1\n", 0},
    };
    QvShell sh;
    for (const auto& c : cases) {
        std::string want = c.output;
        // The temporary path differs from run to run, so the rows write DIR for it. The loop goes
        // on until no marker is left, since the pushd row holds two.
        for (size_t at = want.find("DIR"); at != std::string::npos; at = want.find("DIR"))
            want.replace(at, 3, dir.path());
        const QvShell::Result r = qvTestShellExec(sh, c.script, dir.path());
        EXPECT_EQ(r.output, want) << c.script;
        EXPECT_EQ(r.exitCode, c.status) << c.script << " " << r.error;
    }
    // A file that sources itself stops at the nesting limit instead of exhausting the stack.
    const QvShell::Result r = qvTestShellExec(sh, "source self.sh; echo after $?", dir.path());
    EXPECT_NE(r.output.find("嵌套太深(可能是自引用脚本)"), std::string::npos) << r.output;
    // The failure reaches the outer script as status 1, and that script carries on.
    EXPECT_NE(r.output.find("after 1"), std::string::npos) << r.output;
    const QvShell::Result k = qvTestShellExec(sh, "kill 1234; echo $?");
    EXPECT_EQ(k.output.rfind("kill: 不支持按 pid 杀进程", 0), 0u) << k.output;
}

TEST(QvShellBuiltins, OptionParser)
{
    QvShell::BuiltinOptions options;
    const std::vector<std::string> argv = {"read", "-rp", "prompt", "+x", "--long=v", "-a", "arr", "name"};
    // `-rp` sets r and then p, which is listed in "ap" and so takes the next word. `-a` takes
    // "arr" likewise, and the result 7 is the index of the first operand, "name".
    EXPECT_EQ(QvShell::parseBuiltinOptions(argv, 1, "ap", options), 7u);
    EXPECT_EQ(options["p"], std::make_pair(true, std::string("prompt")));
    EXPECT_EQ(options["x"], std::make_pair(false, std::string()));
    EXPECT_EQ(options["long"], std::make_pair(true, std::string("v")));
    EXPECT_EQ(options["a"].second, "arr");
    EXPECT_TRUE(options.count("r"));
    // `--` is consumed and ends the options, leaving `-x` as an operand at index 2. A trailing
    // `-o` without its value also stops at 2, the size of the list.
    EXPECT_EQ(QvShell::parseBuiltinOptions({"set", "--", "-x"}, 1, "", options), 2u);
    EXPECT_EQ(QvShell::parseBuiltinOptions({"set", "-o"}, 1, "o", options), 2u);
}

// Paths known only after expansion are checked against the zones at run time.
TEST(QvShellBuiltins, ZonesJudgeExpandedPaths)
{
    QvTestTempDir workspace("qvzone");
    const std::string base = qvTestBaseOutsideTemps();
    if (base.empty())
        GTEST_SKIP() << "no writable directory outside the temporary ones";
    // The process id keeps test runs at the same time from sharing this directory.
    const std::string out = base + "/zone-outside-" + std::to_string(getpid());
    std::filesystem::create_directories(out);
    QvShell sh;
    sh.policy.config.zone.rootDir = workspace.path();
    // The target is hidden in $d, so its location is known only once the variable is expanded. The
    // first write must fail with 1 and the one inside the workspace succeed with 0.
    QvShell::Result r =
        qvTestShellExec(sh, "d=" + out + "; echo x > $d/f; echo $?; echo y > in.txt; echo $?", workspace.path());
    EXPECT_NE(r.output.find("1\n0\n"), std::string::npos) << r.output;
    EXPECT_FALSE(QvFileInfo(out + "/f").exists());
    EXPECT_EQ(qvTestReadFile(workspace.path() + "/in.txt"), "y\n");
    r = qvTestShellExec(sh, "d=" + out + "; { echo x; } > $d/g; echo $?", workspace.path());
    EXPECT_FALSE(QvFileInfo(out + "/g").exists());
    EXPECT_NE(r.output.find("\n1\n"), std::string::npos) << r.output;
    // Written by the test itself, not the shell, so there is a file outside the zone for the `rm`
    // in `eval` to spare.
    qvTestWriteFile(out + "/keep", "k");
    r = qvTestShellExec(sh, "d=" + out + "; eval \"rm $d/keep\"; echo $?", workspace.path());
    EXPECT_TRUE(QvFileInfo(out + "/keep").exists()) << r.output;
    // The checks above are non-fatal, so this cleanup is reached even after a failed one, and the
    // error_code overload reports a failed removal without throwing.
    std::error_code ignored;
    std::filesystem::remove_all(out, ignored);
}
