#include "QvCore/QvFileInfo.h"
#include "binary/qvworker/tool/QvShell.h"
#include "tests/binary/qvworker/tool/QvShellExec.h"
#include "tests/common/QvTestFile.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

struct BashOutcome
{
    std::string out;
    int status = -1;
};

// bash as the oracle: standard output and exit status of the script, run in `dir`.
BashOutcome bash(const std::string& script, const std::string& dir)
{
    const std::string cmd = "cd " + qvTestShellQuote(dir) + " && LC_ALL=C bash --norc -c "
        + qvTestShellQuote("shopt -s extglob\n" + script) + " qv_shell 2>/dev/null";
    BashOutcome r;
    int status = 0;
    r.out = qvTestRun(cmd, &status);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Scripts whose standard output and status must agree with bash (they write nothing to standard
// error, so our gathered output is standard output alone).
const char* const kCorpus[] = {
    "echo a; echo b",
    "true && echo yes || echo no; false && echo yes || echo no",
    "false; echo $?; ! false; echo $?; ! true; echo $?",
    "if echo hi; then echo yes; fi",
    "if false; then echo 1; elif true; then echo 2; else echo 3; fi",
    "if false; then echo 1; else echo 3; fi; if false; then :; fi; echo $?",
    "for i in 1 2 3; do echo $i; done",
    "for i in a b; do for j in 1 2; do continue 2; echo no; done; echo no; done; echo end",
    "for i in a b; do for j in 1 2; do echo $i$j; break 2; done; done",
    "i=0; while (( i < 3 )); do echo $i; i=$((i+1)); done",
    "i=0; until (( i >= 3 )); do echo $i; ((i++)); done",
    "for (( i = 0; i < 3; i++ )); do echo $i; done",
    "n=0; for (( ; ; )); do ((n++)); if ((n > 3)); then break; fi; done; echo $n",
    "case ab in a*) echo 1 ;& x) echo 2 ;; *) echo 3 ;; esac",
    "case ab in a*) echo 1 ;;& x) echo 2 ;; *) echo 3 ;; esac",
    "case x in a|x) echo alt ;; esac; case '' in '') echo empty ;; esac",
    "case foo in @(bar|foo)) echo ext ;; esac",
    "( exit 3 ); echo $?",
    "x=1; ( x=2; echo $x ); echo $x",
    "f() { echo in $1; return 3; echo no; }; f arg; echo $?",
    "f() { while true; do return 3; done; }; f; echo $?",
    "f() { local x=inner; echo $x; }; x=outer; f; echo $x",
    "f() { local y=1; }; f; echo ${y-unset}",
    "f() { echo $#:$1:$2; }; f a 'b c'",
    "set -e; false; echo x",
    "set -e; false && true; echo x",
    "set -e; if false; then :; fi; echo x",
    "set -e; x=$(false); echo x",
    "x=1; x=2 true; echo $x",
    "unset x; x=1 true; echo ${x-unset}",
    "x=a; x+=b; echo $x",
    "declare -i n=5; n+=3; echo $n",
    "a=(x [5]=y z); echo ${a[0]} ${a[5]} ${a[6]}; a+=(w); echo ${a[7]}",
    "a=(); a+=(x); echo ${#a[@]} ${a[0]}; b=(); echo ${#b[@]}; c=(q); c=(); echo ${#c[@]}; d+=(); echo ${#d[@]}",
    "a=($(echo p q r)); echo ${#a[@]} ${a[@]}; a=(${a[@]} $(echo s)); echo ${a[@]}; a+=($(echo t)); echo ${a[4]}",
    "x=$(exit 3); echo $?",
    "echo $(false); x=1; echo $?",
    "echo $(echo a; echo b)",
    "x=$(x=5; echo $x); echo $x",
    "echo $((1<<4)) $(( (1<<2) + 1 ))",
    "echo -n a; echo -e 'b\\tc'; echo -E 'd\\n'; echo -x",
    "echo a | { read v; echo got $v; }; echo done",
    "echo '  one two  three  ' | { read a b; echo \"[$a][$b]\"; }",
    "{ echo a; echo b; } | { read x; read y; echo $y$x; }",
    "cat_() { read l; echo \"<$l>\"; }; echo hi | cat_",
    "echo 1 | { c=0; while read l; do c=$((c + 1)); done; echo $c; }; printf 'a\\nb\\n' | { x=1; read l; echo $x$l; }",
    "echo hi | { mapfile -t m; echo ${#m[@]} ${m[0]}; }",
    "set -- a b c; shift; echo $1 $#",
    "set -- a b; shift 2; echo $#",
    "let 'x = 2 + 3'; echo $x $?",
    "eval 'echo one; echo two'",
    "exit 7",
    "f() { exit 4; }; f; echo no",
    "true; exit",
    "{ echo a; echo b; }",
    "x=$( (echo in) ); echo $x",
    "# only a comment",
    "echo $((2**10))",
    "for x in; do echo no; done; echo $?",
    "set -- p q; for x; do echo $x; done",
    "[[ abc == a* ]] && echo 1; [[ abc == \"a*\" ]] || echo 2; [[ abc != 'abc' ]] || echo 3",
    "[[ abc =~ b ]] && echo re; [[ 10 -gt 9 ]] && echo gt; [[ 10 > 9 ]] || echo bytes; [[ a < b ]] && echo lt",
    "! [[ -n x && -n y ]]; echo $?; [[ ! ( -n x && -n y ) ]]; echo $?; [[ -n x || -z x ]]; echo $?",
    "[[ -f nofile && $(echo ran) ]]; echo $?; [[ -d / || $(echo ran) ]]; echo $?",
    "[[ -d / ]] && echo dir; [[ -e '' ]] || echo none; [[ -z '' && -n a ]] && echo zn; [[ x ]] && echo word",
    "printf '%s-' a b c; echo; printf x y; echo; printf '%d|%i\\n' 12 -4",
    "printf '[%5s][%-5s][%3d]\\n' ab ab 7; printf '%x %X %o %u %.2f [%c] %q %q\\n' 255 255 8 -1 3.14159 xyz 'a b' ''",
    "printf '%b|' 'a\\cb' more; echo; printf '%b\\n' 'x\\ty' '\\x41'; printf 'a\\tb\\101\\n'",
    "printf -v out '%s=%s' k v; echo $out; printf '%s\\n'; printf '%%\\n'",
    "[ 1 -lt 2 ]; echo $?; test a = a; echo $?; [ ! -f /nonexist ]; echo $?; test ! a = a; echo $?",
    "test ! x; echo $?; test !; echo $?; test ''; echo $?; test; echo $?; [ -d / ]; echo $?; [ -n '' ]; echo $?",
    "[ a != b ] && echo ne; [ 3 -ge 3 ] && echo ge; [ -e /etc/passwd ] && echo e; [ -s /etc/passwd ] && echo s",
    "[[ abc -eq 0 ]] && echo zero; [[ -t 0 ]] || echo notty; [[ foo == @(f*|x) ]] && echo ext",
    // Brace expansion: sequences with steps, nesting, and forms that stay literal.
    "echo {1..10..3} {10..1..4} {a..e..2} {e..a} {-3..3..2} {3..-3}",
    "echo {a..c}{1..2} {1..3}-{x,y} a{b,c{d,e}f}g {x,{1..3}} {{a,b},{c,d}}",
    "echo {} {a} {a,} x{,}y {1..} {..3} {a..b..c} {1..2..} {1...3} {-1..2..-2} {Z..T}",
    "echo \\{a,b} '{a,b}' \"{a,b}\" {a,b\\} x=5 {1..$x} ${x:-{a,b}}",
    "x=5; echo {1..$x} {a,$x} pre{,fix} {@,#}",
    "for i in {1..3}{a,b}; do echo -n $i.; done; echo",
    // Here-documents: quoted and unquoted delimiters, tab stripping, expansions, several per line.
    "x=v; cat <<EOF\nval $x $(echo sub) $((1+2)) \\$x `echo bq` \"q\" 'sq'\nEOF",
    "x=v; cat <<'EOF'\nval $x $(echo sub) \\$x\nEOF\ncat <<\"E\"\n$x\nE\ncat <<\\E\n$x\nE",
    "cat <<-EOF\n\tindented\n\t\tdouble\n  spaces\n\tEOF\necho after",
    "cat <<A; cat <<B\none\nA\ntwo\nB",
    "cat <<A <<B\nfirst\nA\nsecond\nB",
    "{ read a; read b; echo $b$a; } <<X\n1\n2\nX",
    "while read l; do echo \"[$l]\"; done <<E\n a\nb \nE",
    "cat <<E | tr a b\naaa\nE",
    "cat <<'E'\nab\\\ncd\nE",
    "f() { cat <<EOF\narg $1\nEOF\n}; f one; f two",
    "cat <<EOF\n${y:-default} ${#HOME} $(( 2 * 3 ))\nEOF",
    "cat << EOF\nno tab\nEOF\ncat <<EOF\nEOF",
    // A pipeline of programs expands in the isolation of its stages.
    "unset x; /bin/echo ${x=set} | cat; echo ${x-unset}",
    // Output handed from stage to stage and taken by a substitution is whole, whatever its size
    // (a prefix assignment makes a pipeline of programs run stage by stage); a stage's output
    // larger than what a child may leave in memory passes through a file.
    "seq 2000000 > f; cat < f | wc -c; x=$(cat < f); echo ${#x}; X=1 head -c 300000000 /dev/zero | wc -c",
    "X=1 seq 3000000 | tail -1; X=1 seq 1000000 | { read a; read b; echo $a $b; }; X=1 seq 2000000 2>&1 | cat | wc -l",
    "X=1 seq 1500000 | X=2 cat | { while read l; do c=$((c + 1)); [ $c -gt 2 ] && break; done; echo $c $l; }",
};

TEST(QvShellRun, AgreesWithBashOnTheCorpus)
{
    QvTestTempDir dir("qvrun");
    QvShell sh;
    for (const char* script : kCorpus) {
        const BashOutcome want = bash(script, dir.path());
        const QvShell::Result got = qvTestShellExec(sh, script, dir.path());
        EXPECT_EQ(got.output, want.out) << script;
        EXPECT_EQ(got.exitCode, want.status) << script;
        EXPECT_EQ(got.error, "") << script;
    }
}

// The files under `dir` with their contents, one "name=content" entry each, sorted.
std::vector<std::string> filesLeft(const std::string& dir)
{
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = std::filesystem::relative(entry.path(), dir).string();
        files.push_back(name + "=" + (entry.is_regular_file() ? qvTestReadFile(entry.path().string()) : "<dir>"));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Command lines as models write them, by family: each runs in a fresh directory under bash (UTF-8
// locale) and here, and standard output, the files left behind and the status must agree. The
// lines write nothing to standard error that stays there, so our folded output is standard output;
// the mistakes that print a message are in MistakesStopTheScriptWithAMessage.
const struct
{
    const char* family;
    const char* script;
} kFamilies[] = {
    // Arithmetic: nested and old-style forms, increments, expansions inside, and errors that stop.
    {"arith", "echo $((1 + $((2+3)) + 4)) $[2*3] $(( $[1+1] * 3 )) $[ 1 + 2 ]"},
    {"arith", "i=1; echo $((i++)) $i $((++i)) $((i--)) $i $((x=5)) $x $((x+=2)) $x $((y=2, y*3))"},
    {"arith", "x=3; y='x+1'; echo $(( $x * 2 )) $((y * 2)) $(( $(echo 4) + 1 )) $((\"2\" + 3)) \"$((x*x))\""},
    {"arith", "(( $(echo 3) > 2 )) && echo big; for (( i = $x 0; i < 2; i++ )); do echo $i; done"},
    {"arith", "echo $(( (1+2) * (3+4) )) $((  (1) )) $(((2)+(3))) $( (echo sub) )"},
    // The text of a `${...}` is one word part up to its matching "}".
    {"braces", "x=a; echo ${x/a/>} ${x/a/<} ${x/a/ b }x \"${x/a/>}\" ${x/a/|}"},
    {"braces", "x='a b'; echo ${x// /_} ${x/ /;}; echo ${x:-;} end ${u:-a > b} ${u:-(p)} ${u:-x y}"},
    {"braces", "x=abc; echo ${x/b/}}; echo ${x:-}} ${#x}"},
    // Operands of `${...}`: nested expansions, substitutions and quotes.
    {"operands", "bar=ZZ; echo ${foo:-${bar}} ${foo:-${bar:-q}} \"${foo:-${bar}}\" ${foo:-${nope:-${bar}}}"},
    {"operands", "echo ${x:-$(ls -d /bin)} \"${x:-$(echo a  b)}\" ${x:-`echo bq`} ${x:-$((2*3))}"},
    {"operands", "echo ${x:-\"a  b\"} \"${x:-\"a  b\"}\" ${x:-'c  d'} \"${x:-'q'}\" ${x:-\\}} \"${x:-\"}\"}\""},
    {"operands", "y=1; echo ${y:+$((y+1))} ${x-${y}}${y} ${x:=$(echo set)} $x ${z=\"p  q\"} \"$z\""},
    {"operands", "n=; set -- ${n:-\"p q\" r}; echo $#; set -- ${n:-a  b}; echo $#; set -- \"${n:-a  b}\"; echo $#"},
    {"operands", "v=a/b/c; s=/; echo ${v//$s/-} ${v/\"/\"/+} ${v//b/$s$s} ${v/a/\"x y\"}"},
    // Redirections written with the descriptor's number.
    {"numbered", "cat <<EOF 2>errs 1>&2\nto err\nEOF\necho err 2>>errs 1>&2; echo out 1>out.txt; cat out.txt errs"},
    {"numbered", "cat 0<<EOF\nzero\nEOF\ncat 0<<-E\n\ttabbed\n\tE\ncat 0<<<here"},
    {"numbered",
        "echo a 1>>log2; printf 'e1\\n' 2>>log 1>&2; printf 'e2\\n' 2>>log 1>&2; echo b 1>>log2; cat log2 log"},
    {"numbered", "echo x 1>f; cat 0<f; echo y 2>g 1>&2; echo q 2>&1 1>h; cat h; echo r 2>&2 1>&1"},
    // `break` and `continue`: bad counts stop, large ones leave the outermost loop.
    {"loops", "x=oops; while true; do echo hi; break $x 2>/dev/null; echo no; done; echo never"},
    {"loops", "x=z; for i in 1 2; do continue $x 2>/dev/null; done; echo never"},
    {"loops", "for i in 1 2; do for j in a b; do echo $i$j; break 5; done; done; echo end $?"},
    {"loops", "for i in 1 2; do for j in a b; do echo $i$j; continue 9; done; done; echo end $?"},
    {"loops", "for i in 1 2; do echo $i; continue 0 2>/dev/null; done; echo end $?"},
    {"loops", "while true; do echo w; break -1 2>/dev/null; done; echo end $?"},
    // A body in parentheses, and `( break )`, run in a subshell.
    {"subshell", "f() ( cd /; j=5; ); j=1; f; pwd | grep -c '^/$'; echo $j"},
    {"subshell", "f() ( echo sub; exit 3; ); f; echo st=$? after"},
    {"subshell", "f() ( x=in; echo $x ) > fout; x=out; f; cat fout; echo $x"},
    {"subshell",
        "for i in 1 2 3; do ( continue ) 2>/dev/null; echo $i; done; for i in 1 2; do ( break ) 2>/dev/null; echo b$i; "
        "done"},
    {"subshell", "f() { ( return 4 ); echo after $?; }; f"},
    // `set -e` passes over a negated command.
    {"errexit", "set -e; ! true; echo two; ! false; echo three"},
    {"errexit", "set -e; ! true | cat; echo piped; false; echo never"},
    // Quoted parts of patterns match literally.
    {"quoted", "pat='[ab].py'; case \"[ab].py\" in \"$pat\") echo yes;; *) echo no;; esac"},
    {"quoted",
        "pat='*.c'; case x.c in \"$pat\") echo lit;; $pat) echo glob;; esac; case '*.c' in \"$pat\") echo lit2;; esac"},
    {"quoted",
        "s='a*b'; [[ axb == \"$s\" ]] && echo 1; [[ 'a*b' == \"$s\" ]] && echo 2; [[ axb == $s ]] && echo 3; "
        "[[ a*b == a\"*\"b ]] && echo 4; [[ axb == a\"*\"b ]] || echo 5; [[ a == \\a ]] && echo 6"},
    {"quoted", "x='a*b*c'; p='*'; echo ${x#\"$p\"} ${x#$p} ${x%\"*\"c} ${x//\"*\"/-} ${x/'*'b/_} ${x##*\"*\"}"},
    {"quoted",
        "case 'a?' in a\\?) echo esc;; esac; case ab in a\\?) echo no;; *) echo noesc;; esac; "
        "case '\\' in \\\\) echo bs;; esac; case 'a|b' in 'a|b') echo bar;; esac; case b in 'a|b') ;; *) echo alt;; "
        "esac"},
    {"quoted",
        "x='[x]'; case '[x]' in \"$x\") echo q;; esac; case x in $x) echo uq;; esac; case x in '['x]) echo half;; "
        "esac"},
    // Patterns match characters of UTF-8 text.
    {"utf8",
        "case é in ?) echo one;; *) echo other;; esac; case éa in ?a) echo two;; esac; case ü in [ü]) echo br;; esac"},
    {"utf8", ": > __μ__; : > __ab__; echo __?__; echo __??__; echo __[μ]__"},
    {"utf8", "x=héllo; echo ${x#h?} ${x%?lo} ${x/?l/_} ${x//[é]/e} ${x#*?} ${x%%?*}"},
    {"utf8",
        "case ä in [a-z]) echo ascii;; *) echo notascii;; esac; case ö in [!x]) echo neg;; esac; "
        "case ж in [а-я]) echo range;; esac"},
    // Brace sequences keep the padding of their ends.
    {"padding",
        "echo -{01..03}- {08..11} {001..3} {-05..5..5} {1..03} {01..10..3} {05..1..2} {-1..-03} {-0..2} {00..1}"},
    // Array literals across lines.
    {"arrays", "a=(\n1\n'2 3'\n)\necho ${#a[@]} \"${a[1]}\""},
    {"arrays", "b=( x # comment\n  y\n  z ); echo ${#b[@]} ${b[2]}; c+=(\n1\n); echo ${c[0]}"},
    // `command` passes over functions; a second `local` keeps the value.
    {"builtins", "f() { echo func; }; command f 2>/dev/null; echo $?; command echo ok"},
    {"builtins", "ls() { echo mine; }; command ls -d /; ls"},
    {"builtins", "f() { local x=1; local x; echo \"[$x]\"; local x=2; echo $x; }; x=g; f; echo $x"},
    {"builtins",
        "f() { local y; y=3; g; echo $y; }; g() { local y; echo \"g[$y]\"; y=9; local y; echo $y; }; y=0; f; echo $y"},
    // Parse gaps: an arm without its terminator, a function name that needs expanding.
    {"parse", "case a in a) echo A; b) echo B;; esac"},
    {"parse", "{ $foo-bar() { echo hi; }; } 2>/dev/null; echo st=$?; bar() { echo ok; }; bar"},
};

TEST(QvShellRun, FamiliesAgreeWithBashOnOutputFilesAndStatus)
{
    QvShell sh;
    for (const auto& c : kFamilies) {
        QvTestTempDir theirs("qvdiffbash");
        QvTestTempDir ours("qvdiffours");
        int status = 0;
        const std::string want = qvTestRun("cd " + qvTestShellQuote(theirs.path())
                + " && LC_ALL=C.UTF-8 bash --norc -c " + qvTestShellQuote(c.script) + " qv_shell 2>/dev/null",
            &status);
        const QvShell::Result got = qvTestShellExec(sh, c.script, ours.path());
        EXPECT_EQ(got.output, want) << c.family << ": " << c.script;
        EXPECT_EQ(got.exitCode, WIFEXITED(status) ? WEXITSTATUS(status) : -1) << c.family << ": " << c.script;
        EXPECT_EQ(filesLeft(ours.path()), filesLeft(theirs.path())) << c.family << ": " << c.script;
    }
}

// Where the interpreter deliberately differs from bash.
TEST(QvShellRun, DeliberateDifferencesFromBash)
{
    const struct
    {
        const char* script;
        const char* output;
        int status;
    } cases[] = {
        // `[[ -eq ]]` compares decimal numbers, without arithmetic.
        {"[[ 1+1 -eq 2 ]]; echo $?", "1\n", 0},
        // An unquoted operand is split, and only its first field is compared.
        {"x='a b'; [[ $x == \"a b\" ]]; echo $?; [[ \"$x\" == \"a b\" ]]; echo $?", "1\n0\n", 0},
        // `-r`, `-w` and `-x` test existence only.
        {"[[ -x / && -w / ]]; echo $?", "0\n", 0},
        // `read` never reads the process's own standard input.
        {"read line; echo $?", "1\n", 0},
        // printf reads numbers with a decimal conversion that stops at the first other character.
        {"printf '%d\\n' 12abc; echo $?", "12\n0\n", 0},
        // Zero fill goes in front of a minus sign too.
        {"printf '%05d\\n' -3", "000-3\n", 0},
        // test reads non-numbers as 0 instead of failing.
        {"[ abc -eq 0 ]; echo $?", "0\n", 0},
        // Arrays are dense: the elements below the highest index count.
        {"a[3]=z; echo ${#a[@]} ${a[3]}", "4 z\n", 0},
        // `read` trims the line also for REPLY.
        {"echo ' x ' | { read; echo \"[$REPLY]\"; }", "[x]\n", 0},
        // %c of an empty argument prints nothing.
        {"printf '[%c]' ''", "[]", 0},
        // `exit` keeps its number whole.
        {"exit 300", "", 300},
        // `select` runs like `for`: no menu, and it reads no input (bash would print "b").
        {"select x in a b c; do read l; echo $x$l; break; done <<< 2", "a2\n", 0},
        // A step of 0 makes no sequence; any two characters make a character sequence.
        {"echo {1..3..0} {9..A}", "{1..3..0} 9 : ; < = > ? @ A\n", 0},
        // A comma in a group splits it even when escaped.
        {"echo {a\\,b}", "a\\ b\n", 0},
        // In a here-document a backslash-newline keeps the newline.
        {"cat <<E\nab\\\ncd\nE", "ab\ncd\n", 0},
    };
    QvShell sh;
    for (const auto& c : cases) {
        sh.resetState("");
        const QvShell::Result r = sh.exec(c.script);
        EXPECT_EQ(r.output, c.output) << c.script;
        EXPECT_EQ(r.exitCode, c.status) << c.script;
    }
    sh.resetState("");
    QvShell::Result r = sh.exec("[[ x =~ [z-a] ]]; echo after");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.error.rfind("[[ ]] 正则无效: ", 0), 0u) << r.error;
    r = sh.exec("[[ a -ef a ]]");
    EXPECT_EQ(r.error, "[[ ]] 不认识的运算符: -ef");
    r = sh.exec("[[ a -nt b ]]");
    EXPECT_EQ(r.error, "[[ ]] -nt/-ot: 文件不存在");
    // A long subject runs on the matcher's step budget instead of the stack.
    r = sh.exec("x=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa; "
                "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do x=$x$x; done; re='^(a|a)*b$'; [[ $x =~ $re ]]; echo $?");
    EXPECT_TRUE(r.output == "1\n" || r.error == "[[ ]] 正则无效: 匹配步数超出上限") << r.output << r.error;
}

TEST(QvShellRun, BlankTextKeepsStatusAndSyntaxErrorsQuoteTheLine)
{
    QvShell sh;
    sh.lastStatus = 5;
    QvShell::Result r = sh.exec(" \n\t\r\n");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.cwd, sh.cwd);

    r = sh.exec("echo a\necho )");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.error, "syntax error near unexpected token `)'\n`echo )'");
    EXPECT_EQ(sh.lastStatus, 2);

    r = sh.exec("echo 'open");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.error.find('`'), r.error.rfind('`')) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;

    std::string err;
    EXPECT_TRUE(sh.parseOnly("if true; then echo; fi", &err));
    EXPECT_FALSE(sh.parseOnly("if true; then", &err));
    EXPECT_FALSE(err.empty());
}

TEST(QvShellRun, LimitsAbortTheRun)
{
    QvShell sh;
    struct Case
    {
        const char* script;
        int status;
        const char* error;
    } cases[] = {
        {"while true; do :; done; echo after", 1, "while 循环超过 100000 次, 已中止(防止把进程卡死)"},
        {"until false; do :; done", 1, "while 循环超过 100000 次, 已中止(防止把进程卡死)"},
        {"for (( ;; )); do :; done", 1, "for (( )) 循环超过 100000 次, 已中止(防止把进程卡死)"},
        {"f() { f; }; f", 1, "嵌套太深(可能是自引用脚本)"},
        {"(( 1 / 0 )); echo after", 1, nullptr},
    };
    for (const Case& c : cases) {
        sh.resetState("");
        const QvShell::Result r = sh.exec(c.script);
        EXPECT_FALSE(r.ok) << c.script;
        EXPECT_EQ(r.exitCode, c.status) << c.script;
        if (c.error)
            EXPECT_EQ(r.error, c.error) << c.script;
        else
            EXPECT_FALSE(r.error.empty()) << c.script;
        EXPECT_EQ(r.output.find("after"), std::string::npos) << c.script;
    }
    // A match that runs out of its bounds ends the command that matched: a case runs none of its
    // arms (not even `*)`), and the message is not left to the next command.
    std::string deep;
    for (int i = 0; i < 600; ++i)
        deep += "*a";
    const std::string subject(700, 'a');
    for (const std::string& script : {"case " + subject + " in " + deep + ") echo hit ;; *) echo other ;; esac",
             "[[ " + subject + " == " + deep + " ]]; echo status $?",
             "case x in x) [[ " + subject + " != " + deep + " ]] && echo no ;; esac"}) {
        sh.resetState("");
        const QvShell::Result r = sh.exec(script + "; echo after");
        EXPECT_FALSE(r.ok) << script;
        EXPECT_EQ(r.exitCode, 2) << script;
        EXPECT_EQ(r.error, "模式嵌套超过上限: 512") << script;
        EXPECT_EQ(r.output, "") << script;
    }
    // A variable that keeps doubling stops at its bound, however it is assigned.
    for (const std::string script : {"x=a; while true; do x=$x$x; done", "x=a; while true; do x+=$x; done",
             "x=a; while true; do declare x=$x$x; done", "x[0]=a; while true; do x[0]=${x[0]}${x[0]}; done",
             "x=a; i=0; while ((i < 26)); do x=$x$x; ((i++)); done; x=$x$x true"}) {
        sh.resetState("");
        const QvShell::Result r = sh.exec(script + "; echo after");
        EXPECT_FALSE(r.ok) << script;
        EXPECT_EQ(r.exitCode, 1) << script;
        EXPECT_NE(
            (r.output + r.error).find("变量 x 的值超过上限 67108864B(本次 134217728B), 已中止"), std::string::npos)
            << script << "\n"
            << r.output.substr(0, 200) << r.error.substr(0, 200);
        EXPECT_EQ(r.output.find("after"), std::string::npos) << script;
    }
    // Exactly the limit of passes ends normally.
    sh.resetState("");
    const QvShell::Result r = sh.exec("i=0; while ((i < 100000)); do ((i++)); done; echo $i");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.output, "100000\n");
    // An abort inside a subshell ends only the subshell.
    sh.resetState("");
    const QvShell::Result sub = sh.exec("( while :; do :; done ); echo after $?");
    EXPECT_EQ(sub.output, "after 1\n");
}

TEST(QvShellRun, MistakesStopTheScriptWithAMessage)
{
    // As in bash: a failed arithmetic expansion ends the script with status 1, a loop count that
    // is no number with 128; the message says what went wrong.
    const struct
    {
        const char* script;
        int status;
        const char* message;
    } cases[] = {
        {"echo $((1 + )); echo after", 1, "operand expected"},
        {"x=$((7 / 0)); echo after", 1, "division by 0"},
        {"for i in $[2 +* 1]; do :; done; echo after", 1, "error"},
        {"x=oops; while true; do break $x; sleep 1; done; echo after", 128, "break: oops: numeric argument required"},
        {"for i in 1; do continue 2x; done; echo after", 128, "continue: 2x: numeric argument required"},
    };
    QvShell sh;
    for (const auto& c : cases) {
        const QvShell::Result r = qvTestShellExec(sh, c.script);
        EXPECT_EQ(r.exitCode, c.status) << c.script;
        EXPECT_NE((r.output + r.error).find(c.message), std::string::npos) << c.script << ": " << r.output << r.error;
        EXPECT_EQ(r.output.find("after"), std::string::npos) << c.script;
    }
}

TEST(QvShellRun, CancelAndDeadlineAbortAtTheNextNode)
{
    QvShell sh;
    sh.cancelled = true;
    QvShell::Result r = sh.exec("echo a", true);
    EXPECT_EQ(r.exitCode, 130);
    EXPECT_EQ(r.error, "命令已被取消");
    EXPECT_EQ(r.output, "");
    // Without keepCancel an outermost call starts afresh.
    r = sh.exec("echo a");
    EXPECT_TRUE(r.ok);

    sh.timeoutMs = 1;
    sh.resetState("");
    r = sh.exec("while :; do :; done");
    // Either the deadline or the pass limit stops it; a fast machine may reach the limit first.
    EXPECT_TRUE(r.exitCode == 124 || r.exitCode == 1) << r.exitCode;
    sh.timeoutMs = 0;
    sh.deadlineMs = 0;
}

TEST(QvShellRun, ErrorsFoldIntoTheOutputInRunningOrder)
{
    QvShell sh;
    sh.resetState("");
    QvShell::Result r = sh.exec("echo -n a; nosuch; echo b");
    EXPECT_EQ(r.output, "a\nnosuch: command not found\nb\n");
    EXPECT_EQ(r.exitCode, 0);
    sh.resetState("");
    r = sh.exec("for 1x in a; do :; done");
    EXPECT_EQ(r.exitCode, 2) << r.output;
    sh.resetState("");
    r = sh.exec("readonly r=1; r=2; echo $?; r+=3; echo $r");
    EXPECT_EQ(r.output, "r: readonly variable\n1\nr: readonly variable\n1\n");
    sh.resetState("");
    r = sh.exec("set -u; echo $UNSET; echo after");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "UNSET: unbound variable\n");
    sh.resetState("");
    r = sh.exec("set -x; echo hi; y=1");
    EXPECT_EQ(r.output, "hi\n+ echo hi\n");
}

TEST(QvShellRun, PrefixAssignmentsLastForTheCommand)
{
    QvShell sh;
    sh.resetState("");
    QvShell::Result r = sh.exec("f() { echo $x; }; x=1 f; echo ${x-none}; x=1 x=2 f");
    EXPECT_EQ(r.output, "1\nnone\n2\n");
    sh.resetState("");
    r = sh.exec("set -o posix; x=1 :; echo $x; y=2 export; echo $y");
    EXPECT_EQ(r.output, "1\n2\n");
    sh.resetState("");
    r = sh.exec("a[-1]=z; a[-1]=y; echo ${a[@]}; alias ll='echo listed'; ll there");
    EXPECT_EQ(r.output, "z y\nlisted there\n");
    sh.resetState("");
    r = sh.exec("alias e=''; e 2>/dev/null; echo $?");
    EXPECT_EQ(r.output, "127\n");
}

TEST(QvShellRun, RedirectionsWriteAndReadFiles)
{
    QvTestTempDir dir("qvredir");
    QvShell sh;
    auto run = [&](const std::string& script) { return qvTestShellExec(sh, script, dir.path()); };
    QvShell::Result r = run("echo hi > out.txt; echo more >> out.txt; read l < out.txt; echo $l");
    EXPECT_EQ(qvTestReadFile(dir.path() + "/out.txt"), "hi\nmore\n");
    EXPECT_EQ(r.output, "hi\n");
    r = run("f() { echo in f; } > f.txt; f; echo after");
    EXPECT_EQ(r.output, "after\n");
    EXPECT_EQ(qvTestReadFile(dir.path() + "/f.txt"), "in f\n");
    r = run("{ echo out; nosuch; } 2> err.txt; nosuch 2> err2.txt");
    EXPECT_EQ(r.output, "out\nnosuch: command not found\n");
    EXPECT_EQ(qvTestReadFile(dir.path() + "/err2.txt"), "nosuch: command not found");
    r = run("echo hi > /no/such/dir/f; echo $?");
    EXPECT_EQ(r.output, "重定向目标打不开: /no/such/dir/f\n1\n");
    r = run("echo hi >&2 2>e.txt; echo hi &> both.txt");
    EXPECT_EQ(qvTestReadFile(dir.path() + "/both.txt"), "hi\n");
    r = run("echo hi > $EMPTY; echo after");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.error, "重定向目标为空");
    r = run("$EMPTY > nofile; echo $?");
    EXPECT_FALSE(QvFileInfo(dir.path() + "/nofile").exists());
    r = run("{ read a; read b; echo $b$a; } < out.txt");
    EXPECT_EQ(r.output, "morehi\n");
    r = run("{ read a; } < missing.txt; echo after");
    EXPECT_EQ(r.error, "文件不存在: " + dir.path() + "/missing.txt");
    // Devices and FIFOs would block or never end.
    for (const char* device : {"/dev/zero", "/dev/tty", "/dev/urandom"}) {
        r = run(std::string("{ read a; } < ") + device);
        EXPECT_EQ(r.exitCode, 1) << device;
        EXPECT_NE(r.error.find("不是普通文件"), std::string::npos) << r.error;
    }
    // A failed write of a compound node's output is reported with status 1.
    r = run("{ echo a; } > /no/such/dir/g; echo $?");
    EXPECT_EQ(r.output, "写入失败(权限/目录不存在?): /no/such/dir/g\n1\n");
}

TEST(QvShellRun, PipelinesHandOutputOnAndIsolateStages)
{
    QvShell sh;
    sh.resetState("");
    QvShell::Result r = sh.exec("echo a | { read v; echo got $v; }; echo ${PIPESTATUS[@]}");
    EXPECT_EQ(r.output, "got a\n0 0\n");
    sh.resetState("");
    r = sh.exec("false | true; echo $?; set -o pipefail; false | (exit 3) | true; echo $?");
    EXPECT_EQ(r.output, "0\n1\n");
    sh.resetState("");
    r = sh.exec("x=1; echo 2 | { read x; }; echo $x; shopt -s lastpipe; echo 3 | { read x; }; echo $x");
    EXPECT_EQ(r.output, "1\n3\n");
}

} // namespace
