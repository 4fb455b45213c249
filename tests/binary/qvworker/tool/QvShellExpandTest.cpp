#include "binary/qvworker/tool/QvShellExpand.h"
#include "QvCore/QvString.h"
#include "binary/qvworker/tool/QvShell.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The same state for bash and for our shell.
struct ShellState
{
    std::vector<std::string> params;
    std::map<std::string, std::string> vars;
    std::map<std::string, std::vector<std::string>> arrays;
    std::string dir;
};

std::string bashSetup(const ShellState& setup)
{
    std::string script = "shopt -s dotglob extglob\nset --";
    for (const std::string& p : setup.params)
        script += " " + qvTestShellQuote(p);
    script += "\n";
    if (!setup.dir.empty())
        script += "cd " + qvTestShellQuote(setup.dir) + "\n";
    for (const auto& [name, value] : setup.vars)
        script += name + "=" + qvTestShellQuote(value) + "\n";
    for (const auto& [name, values] : setup.arrays) {
        script += name + "=(";
        for (const std::string& v : values)
            script += " " + qvTestShellQuote(v);
        script += " )\n";
    }
    return script;
}

// Each word's fields as "<f1><f2>", one line per word, as bash prints them.
std::vector<std::string> bashFields(const ShellState& setup, const std::vector<std::string>& words)
{
    std::string script = bashSetup(setup) + "p() { local qv_f; for qv_f; do printf '<%s>' \"$qv_f\"; done; echo; }\n";
    for (const std::string& w : words)
        script += "p " + w + "\n";
    const std::string out = qvTestRun("LC_ALL=C.UTF-8 bash --norc -c " + qvTestShellQuote(script) + " qv_shell 2>&1");
    std::vector<std::string> lines = str_split(out, "\n");
    lines.pop_back();
    return lines;
}

void applySetup(QvShell& sh, const ShellState& setup)
{
    if (!setup.dir.empty()) {
        EXPECT_TRUE(sh.setCwd(setup.dir));
    }
    sh.positional = {"qv_shell"};
    sh.positional.insert(sh.positional.end(), setup.params.begin(), setup.params.end());
    for (const auto& [name, value] : setup.vars)
        sh.vars[name] = value;
    for (const auto& [name, values] : setup.arrays)
        sh.arrays[name] = values;
    // Command substitutions run in bash, so their outputs compare byte for byte.
    sh.commandCapture = [](const std::string& text, std::string& output, std::string&) {
        output = qvTestRun("LC_ALL=C bash --norc -c " + qvTestShellQuote(text));
        return true;
    };
}

std::string joined(const std::vector<std::string>& fields)
{
    std::string out;
    for (const std::string& f : fields)
        out += "<" + f + ">";
    return out;
}

std::string ourFields(QvShell& sh, const std::string& word)
{
    std::string error;
    return joined(sh.expandWord({word}, &error, true, true, false));
}

void expectAgreement(ShellState setup, const std::vector<std::string>& words)
{
    // Both shells start in the same directory, whatever the test runner's PWD says.
    const QvTestTempDir scratch;
    if (setup.dir.empty())
        setup.dir = scratch.path();
    const std::vector<std::string> bash = bashFields(setup, words);
    ASSERT_EQ(bash.size(), words.size());
    QvShell sh;
    applySetup(sh, setup);
    for (size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(ourFields(sh, words[i]), bash[i]) << words[i];
}

} // namespace

TEST(QvShellExpand, BracesAgreeWithBash)
{
    expectAgreement({},
        {"{a,b}{1..3}", "{5..1..2}", "{a..e..2}", "{}", "{a}", "x{a,}", "{5..5}", "'{a,b}'", "\"{a,b}\"", "\\{a,b}",
            "{a,{b,c}}d", "{-3..3..3}", "{z..x}", "a{b{c,d}e,f}g", "{a,b", "a}b{c,d}", "{1..2}{a..b}", "{,}", "{..}",
            "{1..}", "{a..b..-1}"});
}

TEST(QvShellExpand, SplittingAndQuotingAgreeWithBash)
{
    ShellState setup;
    setup.params = {"a", "b c"};
    setup.vars = {{"x", "a  b"}, {"e", ""}, {"star", "*"}, {"t", " lead trail "}, {"home", "/h"}};
    expectAgreement(setup,
        {"$x", "\"$x\"", "$e", "\"$e\"", "\"\"", "''", "$e$e", "a$e", "\"$@\"", "\"x$@y\"", "$@", "$*", "\"$*\"", "$#",
            "\"$#\"", "$1", "${1}", "$10", "$3", "\"$3\"", "$t", "a${x}b", "'$x'", "\"\\$x\"", "\\$x", "\"a\\b\"",
            "\"\\\\\"", "\\\\", "$", "\"$\"", "a$", "$'a\\tb'", "$'\\x41\\u00e9'", "$'\\q'", "$'\\101\\0611'",
            "$'\\e[1m'", "$'\\xZ'", "$'it\\'s'", "$\"dq\"", "\"a\"'b'c", "$star", "\"$star\"", "$((2+3))", "$((1<<4))",
            "\"$((7*6))\"", "$(printf 'a\\n\\n')", "$(echo a b)", "\"$(echo a b)\"", "$( (echo hi) )", "x$(echo)y",
            "$?", "\"$home\"/x"});
}

TEST(QvShellExpand, IfsAgreesWithBash)
{
    ShellState setup;
    setup.params = {"a", "b c"};
    setup.vars = {{"IFS", ","}, {"y", "p,q r"}};
    expectAgreement(setup, {"$y", "\"$y\"", "\"$*\"", "$*", "\"$@\""});
    setup.vars = {{"IFS", ""}, {"y", "p q"}};
    expectAgreement(setup, {"$y", "\"$*\"", "\"$@\""});
}

TEST(QvShellExpand, TildeAgreesWithBash)
{
    ShellState setup;
    setup.vars = {{"OLDPWD", "/old"}};
    expectAgreement(setup,
        {"~", "~/x", "\"~\"", "~\"x\"", "'~'", "\\~", "a=~/x", "PATH=/a:~/b", "~+", "~-", "~root", "~root/x",
            "~no_such_user_qv/x", "x~", "a:~"});
}

TEST(QvShellExpand, GlobbingAgreesWithBash)
{
    QvTestTempDir dir;
    for (const char* name : {"b.c", "a.c", ".x.c", "a b.c", "d/e.c"})
        ASSERT_EQ(dir.shell("mkdir -p d && touch '" + std::string(name) + "'"), 0);
    ShellState setup;
    setup.dir = dir.path();
    setup.vars = {{"p", "*.c"}, {"q", "d/*"}};
    expectAgreement(setup,
        {"*.c", "\"*.c\"", "\\*.c", "'*'.c", "$p", "\"$p\"", "$q", "*.none", "d/*.c", "{a,b}.c", "[ab].c", "a\\ b.c"});
}

TEST(QvShellExpand, DeliberateDifferencesFromBash)
{
    // Where this shell departs from bash on purpose.
    QvTestTempDir dir;
    ASSERT_EQ(dir.shell("touch a1 'a*b'"), 0);
    QvShell sh;
    applySetup(sh, {{"a", "b c"}, {{"y", "a::b:"}}, {}, dir.path()});
    struct Case
    {
        const char* word;
        const char* want;
    };
    const Case cases[] = {
        {"x\"$@\"y", "<x><a><b cy>"}, // the text before the quote is a field of its own
        {"a\"*\"*", "<a*b><a1>"}, // quoted pattern characters still match
        {"$-", "<$->"}, // no option letters
        {"${10}", ""}, // positional parameters above 9 only through $@
        {"{-b{a,.}", "<{-b{a,.}>"}, // a group inside an unclosed one stays literal
        {"{{,}}-x", "<{{,}}-x>"}, // and so does one inside a brace pair that is no group
        {"{1..3..0}", "<{1..3..0}>"}, // a zero step is no sequence
        {"{x,'y,z'}", "<x><y><z>"}, // quotes do not protect commas in a group
        {"*/a1", "<*/a1>"}, // no pattern characters in directories
    };
    for (const Case& c : cases)
        EXPECT_EQ(ourFields(sh, c.word), c.want) << c.word;
    sh.vars["IFS"] = ":";
    EXPECT_EQ(ourFields(sh, "$y"), "<a><b>") << "non-white IFS characters behave like blanks";
    sh.vars.erase("IFS");
    // As an assignment value the parameters of "$@" join with nothing, "$*" with a space.
    EXPECT_EQ(joined(sh.expandWord({"\"$@\""}, nullptr, false, true, true)), "<ab c>");
    EXPECT_EQ(joined(sh.expandWord({"\"$*\""}, nullptr, false, true, true)), "<a b c>");
}

TEST(QvShellExpand, EdgesOfFields)
{
    QvShell sh;
    sh.positional = {"qv_shell"};
    EXPECT_EQ(ourFields(sh, "\"$@\""), "");
    EXPECT_EQ(ourFields(sh, "\"$@\"\"\""), "<>");
    sh.positional = {"qv_shell", ""};
    EXPECT_EQ(ourFields(sh, "\"$@\""), "") << "a single empty parameter yields no field";
    // No splitting as an assignment value, and a tilde after the first "=" and after ":".
    sh.vars["HOME"] = "C:\\Users\\u";
    sh.vars["x"] = "a  b";
    EXPECT_EQ(joined(sh.expandWord({"$x"}, nullptr, false, true, true)), "<a  b>");
    EXPECT_EQ(joined(sh.expandWord({"v=~/x:~/y"}, nullptr, false, true, true)), "<v=C:/Users/u/x:C:/Users/u/y>");
    sh.posixMode = true;
    EXPECT_EQ(joined(sh.expandWord({"v=~/x"}, nullptr, true, true, false)), "<v=~/x>");
    EXPECT_EQ(joined(sh.expandWord({"v=~/x"}, nullptr, true, true, true)), "<v=C:/Users/u/x>");
    sh.vars["HOME"] = "";
    EXPECT_EQ(sh.tildeValue(""), QvShell::envGet("USERPROFILE"));
}

TEST(QvShellExpand, Failures)
{
    QvShell sh;
    std::string error;
    EXPECT_TRUE(sh.expandWord({"a$(echo"}, &error, true, true, false).empty());
    EXPECT_EQ(error, "unexpected EOF while looking for matching `)'");
    error.clear();
    EXPECT_TRUE(sh.expandWord({"a\"b$(echo\""}, &error, true, true, false).empty());
    EXPECT_EQ(error, "unexpected EOF while looking for matching `)'");
    EXPECT_TRUE(sh.expandWord({"$'abc"}, &error, true, true, false).empty());
    EXPECT_EQ(error, "unexpected EOF while looking for matching `''");
    // Without the interpreter's hook the substitution fails and the word yields nothing.
    sh.commandCapture = nullptr;
    EXPECT_TRUE(sh.expandWord({"x$(true)"}, &error, true, true, false).empty());
    EXPECT_EQ(error, "命令替换不可用: true");
    sh.commandCapture = [](const std::string&, std::string&, std::string& failure) {
        failure = "refused";
        return false;
    };
    EXPECT_TRUE(sh.expandWord({"$(true)"}, &error, true, true, false).empty());
    EXPECT_EQ(error, "refused");
    // Unterminated quotes close at the end of the word.
    EXPECT_EQ(ourFields(sh, "'ab"), "<ab>");
    EXPECT_EQ(ourFields(sh, "\"ab"), "<ab>");
}

TEST(QvShellExpand, Nounset)
{
    QvShell sh;
    sh.positional = {"qv_shell", "a"};
    sh.optNounset = true;
    ourFields(sh, "$5$#$1");
    EXPECT_EQ(sh.expandError, "");
    ourFields(sh, "$undefined_qv$other_qv");
    EXPECT_EQ(sh.expandError, "undefined_qv: unbound variable");
}

TEST(QvShellExpand, BraceLimits)
{
    EXPECT_EQ(qvsh::braceExpand("{1..1000000000}").size(), qvsh::kBraceMaxWords);
    const std::vector<std::string> wide =
        qvsh::braceExpand("{-9223372036854775807..9223372036854775807..4611686018427387904}");
    EXPECT_EQ(
        wide, (std::vector<std::string>{"-9223372036854775807", "-4611686018427387903", "1", "4611686018427387905"}));
    EXPECT_EQ(qvsh::braceExpand("{9223372036854775806..9223372036854775807}").size(), 2u);
    // Each sweep doubles the list; the limit is tested after the sweep that crosses it.
    std::string many;
    for (int i = 0; i < 20; ++i)
        many += "{a,b}";
    EXPECT_EQ(qvsh::braceExpand(many).size(), 8192u);
}

TEST(QvShellExpand, HeredocBody)
{
    QvShell sh;
    sh.vars["x"] = "1";
    sh.commandCapture = [](const std::string& text, std::string& output, std::string&) {
        output = qvTestRun("bash --norc -c " + qvTestShellQuote(text));
        return true;
    };
    EXPECT_EQ(sh.expandHeredocBody("a $x \\$x \"$x\" '$x'\n"), "a 1 $x \"1\" '1'\n");
    EXPECT_EQ(sh.expandHeredocBody("`echo hi` $(echo a  b) ${x}y\\\nz $"), "hi a b 1y\nz $");
    EXPECT_EQ(sh.expandHeredocBody("\\q \\\\ $( unclosed"), "\\q \\ ");
}

TEST(QvShellExpand, OperatorsAgreeWithBash)
{
    ShellState setup;
    setup.params = {"a", "b", "c"};
    setup.vars = {{"xe", ""}, {"one", "1"}, {"s", "abcdef"}, {"i", "2"}, {"f", "dir/file.tar.gz"}, {"m", "main.c"},
        {"x", "aaa"}, {"kv", "key=val"}, {"h", "a-b-c"}, {"w", "a b"}};
    setup.arrays = {{"a", {"a0", "a1", "a2", "a3", "a4"}}, {"sp", {"p q", "r"}}};
    expectAgreement(setup,
        {"${u-d}", "${u:-d}", "${xe-d}", "\"${xe-d}\"", "${xe:-d}", "${one:+a}", "${xe:+a}", "${u+a}", "${xe+a}",
            "${u:=v}", "$u", "${u2=w}", "$u2", "${xe=z}", "${one:-x}", "${u:-a b}", "\"${u3:-a b}\"", "${u:-~}",
            "${s:2}", "${s:2:3}", "${s: -2}", "${s:10}", "${s:2:0}", "${s:-3:2}", "\"${s:1:2}\"", "${a[@]:1:2}",
            "${a[@]:i}", "${a[@]:i+1}", "${a[@]: -2}", "${a[@]:7}", "\"${a[@]:1:2}\"", "\"${a[*]:1:2}\"", "${@:2}",
            "\"${@:2}\"", "\"${*:2}\"", "${@:0:1}", "${@: -1}", "${#a[@]}", "${#a[1]}", "${#s}", "${#u}", "${#}",
            "${#:-0}", "${f#*/}", "${f##*.}", "${f%.*}", "${f%%.*}", "${f#nomatch}", "${f%}", "${m%.c}.o",
            "\"${m%.c}.o\"", "${x/a/b}", "${x//a/b}", "${x/a*/z}", "${x//}", "${x/b/c}", "${x//a/}", "${f//[a-e]/_}",
            "${f/*./}", "${kv#*=}", "${h##*-}", "${h%-*}", "${h//-/ }", "\"${h//-/ }\"", "${a[1]}", "${a[9]}",
            "${x[0]}", "${a}", "\"${a[@]}\"", "\"${a[*]}\"", "\"${sp[@]}\"", "\"x${sp[@]}y\"", "${one:?word}",
            "${w/ /_}", "${u/a/b}", "${f#@(dir|x)/}", "${10}", "${u:-'$HOME'}", "${u:-\"$one  b\"}", "\"${u:-'$one'}\"",
            "${u:-$one b}", "${u:-${one}}", "${u:-${u:-$one}x}", "\"${u:-\"a  b\"}\"", "${u:-$(echo a  b)}",
            "${f##\"*\"}", "${f##*\".\"}", "${x/$xe/b}", "${h//\"-\"/+}", "${h/-/$one}", "{01..03}", "{-05..5..5}",
            "$((one + $((2 * 3))))", "$[one * 2]"});
}

TEST(QvShellExpand, OperatorDifferencesFromBash)
{
    QvShell sh;
    applySetup(sh,
        {{"a", "b", "c"},
            {{"s", "abcdef"}, {"f", "dir/file.tar.gz"}, {"x", "aaa"}, {"y", "a"}, {"i", "2"}, {"u8", "h\xC3\xA9llo"},
                {"HOME", "/h"}},
            {{"a", {"a0", "a1", "a2", "a3", "a4"}}, {"e", {}}, {"sp", {"p q", "r"}}}, {}});
    struct Case
    {
        const char* word;
        const char* want;
    };
    const Case cases[] = {
        {"${#u8}", "<6>"}, // bytes, whatever the locale
        {"${#@}", "<5>"}, // the length of the joined parameters
        {"${s:1:-2}", "<bcdef>"}, // a negative length runs to the end
        {"${s:1:}", "<bcdef>"}, // and so does an empty one
        {"${#a[*]}", "<14>"}, // the length of the joined elements
        {"${sp[@]}", "<p q><r>"}, // several values are fields as they stand
        {"${s:(1)}", "<abcdef>"}, // the offset is no arithmetic
        {"${a[@]:1:-1}", "<a1><a2><a3><a4>"}, // -1 takes the rest
        {"${a[@]:1:-2}", "<a1><a2>"}, // below -1 leaves that many out
        {"\"${e[@]}\"", "<>"}, // an empty array still gives one field
        {"${a[-1]}", ""}, // no negative subscripts
        {"${a[$i]}", ""}, // nor expanded ones
        {"${s[@]}", ""}, // a plain variable is no array
        {"${a[1]:-d}", "<d>"}, // subscripted names are not looked up by the operators
        {"${x/#a/b}", "<aaa>"}, // no anchors
        {"${x?word}", ""}, // no error operators
        {"${!x}", ""}, // no indirection
        {"${x^^}", ""}, // no case conversion
    };
    for (const Case& c : cases)
        EXPECT_EQ(ourFields(sh, c.word), c.want) << c.word;
}

TEST(QvShellExpand, OperatorsOnLongValuesStayBoundedAndCancellable)
{
    QvShell sh;
    sh.vars["big"] = std::string(1 << 20, 'a');
    std::vector<std::string> fields = sh.expandWord({"${big//a/b}"}, nullptr, true, false, false);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0], std::string(1 << 20, 'b'));
    fields = sh.expandWord({"${big%%a*}"}, nullptr, true, false, false);
    EXPECT_TRUE(fields.empty());
    EXPECT_TRUE(sh.expandError.empty());

    // A costly pattern on a long value: the passed deadline stops it and fails the command.
    sh.vars["long"] = std::string(20000, 'a');
    sh.deadlineMs = 1;
    fields = sh.expandWord({"${long//*x*y/z}"}, nullptr, true, false, false);
    EXPECT_EQ(sh.expandError, "命令超时, 已被终止");
    sh.deadlineMs = 0;
    sh.expandError.clear();
    sh.cancelled = true;
    fields = sh.expandWord({"${long#*x*y}"}, nullptr, true, false, false);
    EXPECT_EQ(sh.expandError, "命令已被取消");
}

TEST(QvShellExpand, AssignOperatorsStore)
{
    QvShell sh;
    sh.vars["e"] = "";
    EXPECT_EQ(ourFields(sh, "${e:=v}"), "<v>");
    EXPECT_EQ(sh.vars["e"], "v");
    EXPECT_EQ(ourFields(sh, "${n=~/x}"), "<" + sh.tildeValue("") + "/x>");
    EXPECT_EQ(sh.vars["n"], sh.tildeValue("") + "/x");
    EXPECT_EQ(ourFields(sh, "\"${q=~/x}\""), "<~/x>") << "no tilde inside double quotes";
    sh.integerVars.insert("arr");
    sh.arrays["arr"] = {"1+2", "x"};
    EXPECT_EQ(ourFields(sh, "$arr"), "<3>");
    EXPECT_EQ(ourFields(sh, "${arr[@]}"), "<3><0>");
}

TEST(QvShellExpand, ServerSecretsAreNotReadable)
{
    // Only the allow-listed names of the server's environment reach expansion and arithmetic.
    ASSERT_EQ(setenv("QV_TEST_SECRET_TOKEN", "42", 1), 0);
    QvShell sh;
    EXPECT_EQ(ourFields(sh, "$QV_TEST_SECRET_TOKEN"), "");
    EXPECT_EQ(ourFields(sh, "${QV_TEST_SECRET_TOKEN:-unset}"), "<unset>");
    EXPECT_EQ(ourFields(sh, "${#QV_TEST_SECRET_TOKEN}"), "<0>");
    EXPECT_EQ(ourFields(sh, "$((QV_TEST_SECRET_TOKEN + 1))"), "<1>");
    EXPECT_EQ(ourFields(sh, "${PATH:+set}"), "<set>");
    unsetenv("QV_TEST_SECRET_TOKEN");
}
