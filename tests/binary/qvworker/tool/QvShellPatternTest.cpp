#include "binary/qvworker/tool/QvShellPattern.h"
#include "binary/qvworker/tool/QvShell.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// bash's verdict for each (pattern, text) in a UTF-8 locale, extended globs on, one run for the table.
std::string bashMatches(const Pairs& cases)
{
    std::string script = "shopt -s extglob\nm() { case $2 in $1) printf 1;; *) printf 0;; esac; }\n";
    for (const auto& [pattern, text] : cases)
        script += "m " + qvTestShellQuote(pattern) + " " + qvTestShellQuote(text) + "\n";
    QvTestTempDir dir;
    dir.save("cases.sh", script);
    return qvTestRun("LC_ALL=C.UTF-8 bash --norc " + dir.file("cases.sh"));
}

std::string ourMatches(const Pairs& cases)
{
    std::string out;
    for (const auto& [pattern, text] : cases)
        out += qvsh::globMatch(pattern.c_str(), text.c_str()) ? '1' : '0';
    return out;
}

// Fields one per line, each list ended by "--".
std::string bashGlob(const std::string& dir, const std::vector<std::string>& patterns)
{
    std::string script = "cd " + qvTestShellQuote(dir) + " && shopt -s dotglob extglob\n";
    for (const std::string& p : patterns)
        script += "p=" + qvTestShellQuote(p) + "; printf '%s\\n' $p; echo --\n";
    return qvTestRun("LC_ALL=C bash --norc -c " + qvTestShellQuote(script));
}

} // namespace

TEST(QvShellPattern, AgreesWithBash)
{
    const Pairs cases = {{"*.c", "a.c"}, {"*.c", ".hidden.c"}, {"*.c", "a.h"}, {"a*", "a/b/c"}, {"[a-c]x", "bx"},
        {"[!a-c]x", "dx"}, {"[!a-c]x", "bx"}, {"[^a-c]x", "dx"}, {"[^a-c]x", "bx"}, {"[]a]", "]"}, {"[]a]", "a"},
        {"[!]]", "]"}, {"[a-]", "-"}, {"[a-c-e]", "-"}, {"[a-c-e]", "e"}, {"[a-c-e]", "d"}, {"[z-a]", "m"},
        {"@(foo|bar).txt", "bar.txt"}, {"@(foo|bar).txt", "baz.txt"}, {"!(foo).txt", "baz.txt"},
        {"!(foo).txt", "foo.txt"}, {"+(ab)", "ababab"}, {"+(ab)", ""}, {"+(ab)", "aba"}, {"*(ab)", ""}, {"?(x)y", "y"},
        {"?(x)y", "xy"}, {"?(x)y", "xxy"}, {"*(a|b)c", "abbac"}, {"*(a|b)c", "abxc"}, {"a?c", "abc"}, {"a?c", "ac"},
        {"*a*b*c", "aXbYc"}, {"", ""}, {"", "a"}, {"abc", "abc"}, {"abc", "abd"}, {"*x*y*", "yxxy"},
        {"@(a|b)@(c|d)", "bd"}, {"!(*.c)", "x.h"}, {"!(*.c)", "x.c"}, {"+([0-9])", "123"}, {"+([0-9])", "12a"},
        {"a*(b)c", "ac"}, {"a+(b|cd)e", "acdbe"}, {"@(a*(b))", "abbb"}, {"?", ""}, {"?", "é"}, {"??", "é"}, {"*?", "é"},
        {"*??", "é"}, {"?x", "жx"}, {"[é]", "é"}, {"[!é]", "é"}, {"[а-я]", "ж"}, {"[a-z]", "ä"}, {"*[ü]", "aü"},
        {"\\*", "*"}, {"\\*", "\\x"}, {"a\\?", "a?"}, {"a\\?", "ab"}, {"[\\]]", "]"}, {"[a\\-z]", "-"},
        {"\\[a]", "[a]"}, {"@(a\\|b)", "a|b"}, {"@(a\\|b)", "b"}, {"*(a*b)", "aXbab"}, {"!(a|b)", ""},
        {"x@(y|)z", "xz"}, {"**", "abc"}, {"[.]x", ".x"}, {"*", ""}, {"[a-c][!x]?", "b--"}, {"*(@(a)|b)", "aab"}};
    EXPECT_EQ(ourMatches(cases), bashMatches(cases));
}

TEST(QvShellPattern, GeneratedPatternsAgreeWithBash)
{
    // A seeded table of well-formed patterns (closed brackets and groups) nested a few levels,
    // against short texts over the same bytes. "!( )" stays out: after a "*" bash departs from
    // its own definition (see the differences below).
    const char* const leaves[] = {"a", "b", "*", "?", "[ab]", "[!a]", "[a-b]", "[]a]", "-"};
    std::mt19937 rng(17);
    std::function<std::string(int)> gen = [&](int depth) -> std::string {
        std::string out;
        for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
            if (depth > 2 || rng() % 3 != 0) {
                out += leaves[rng() % 9];
                continue;
            }
            out += "?*+@"[rng() % 4];
            out += "(" + gen(depth + 1);
            if (rng() % 2)
                out += "|" + gen(depth + 1);
            out += ")";
        }
        return out;
    };
    Pairs cases;
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        for (int n = static_cast<int>(rng() % 6); n > 0; --n)
            text += "ab-]"[rng() % 4];
        cases.push_back({gen(0), text});
    }
    const std::string ours = ourMatches(cases);
    const std::string bash = bashMatches(cases);
    ASSERT_EQ(ours.size(), bash.size());
    // One generated case bash gets wrong: "]b" is one piece of the first group and "b-]" one of the
    // second ("b", then "*" takes "-]", then an empty match of the last group).
    const std::pair<std::string, std::string> bashMisses = {
        "+(*(*)b)*([ab]b|[a-b]*@(@([a-b]|a?)|?(b)*(b[ab]|[ab]b)))", "]bb-]"};
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(ours[i], cases[i] == bashMisses ? '1' : bash[i]) << cases[i].first << " against " << cases[i].second;
}

TEST(QvShellPattern, DeliberateDifferencesFromBash)
{
    // No character classes, an unclosed bracket never matches, an unclosed group is plain text,
    // and "!( )" after "*" keeps its definition: "b" is "b" and then anything but one byte.
    const Pairs cases = {{"a[", "a["}, {"a[b", "a[b"}, {"[[:digit:]]", "5"}, {"[[:digit:]]", "d]"}, {"*(", "x("},
        {"*(", "("}, {"\\", "\\"}, {"*(", "(((a("}, {"*(*", "|ab("}, {"*!(?)", "b"}, {"!(*!(?))", "b"}};
    EXPECT_EQ(ourMatches(cases), "00011111110");
}

TEST(QvShellPattern, FixedLength)
{
    // Only literal text has one length in bytes: "?" and brackets take a character of one to four.
    const std::vector<std::pair<std::string, size_t>> cases = {{"abc", 3}, {"", 0}, {"a?[xy]", std::string::npos},
        {"[]a]b", std::string::npos}, {"a*", std::string::npos}, {"@(a)", std::string::npos},
        {"a[b", std::string::npos}, {"+b", 2}, {"a\\*b", 3}, {"é", 2}};
    for (const auto& [pattern, want] : cases)
        EXPECT_EQ(qvsh::globFixedLength(pattern), want) << pattern;
}

TEST(QvShellPattern, PatternsThatCanNeverMatch)
{
    // An unclosed bracket outside the groups dooms the whole pattern, wherever it stands.
    const std::vector<std::pair<std::string, bool>> cases = {{"[", false}, {"a[", false}, {"*[b", false},
        {"[a]x[", false}, {"@(a)[", false}, {"[[]", true}, {"[]", false}, {"@(a|[)", true}, {"*(", true}, {"a", true},
        {"[!]", false}, {"[]]", true}};
    for (const auto& [pattern, can] : cases) {
        EXPECT_EQ(qvsh::globCanMatch(pattern), can) << pattern;
        if (!can) {
            for (const std::string& text : {pattern, std::string("a"), std::string("[a]x["), std::string()})
                EXPECT_FALSE(qvsh::globMatch(pattern.c_str(), text.c_str())) << pattern << " ~ " << text;
        }
    }

    // A file named like the pattern changes nothing: the field stays, or goes under nullglob.
    QvTestTempDir dir;
    dir.save("[", "");
    dir.save("a[b", "");
    QvShell sh;
    sh.cwd = dir.path();
    EXPECT_EQ(sh.expandPathname("["), (std::vector<std::string>{"["}));
    EXPECT_EQ(sh.expandPathname("a[b"), (std::vector<std::string>{"a[b"}));
    EXPECT_EQ(sh.expandPathname("[[]"), (std::vector<std::string>{"["}));
    sh.optNullglob = true;
    EXPECT_TRUE(sh.expandPathname("[").empty());
    EXPECT_TRUE(sh.expandPathname("a[b").empty());
}

TEST(QvShellPattern, BacktrackingIsBounded)
{
    // Without a bound each of these runs for ages or overflows the stack.
    const std::string as(200, 'a');
    qvsh::GlobBudget steps;
    EXPECT_EQ(steps.stepLimit, qvsh::GlobBudget::kMaxSteps);
    steps.stepLimit = 1000000;
    EXPECT_FALSE(qvsh::globMatch("*a*a*a*a*a*a*a*a*b", as.c_str(), as.size(), steps));
    EXPECT_TRUE(steps.stopped);
    EXPECT_EQ(steps.error, "模式匹配步数超过上限: 1000000");
    EXPECT_FALSE(qvsh::globMatch("a", "a", 1, steps)) << "a stopped operation fails every later match";

    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "*a";
    const std::string text(6000, 'a');
    qvsh::GlobBudget nesting;
    EXPECT_FALSE(qvsh::globMatch(deep.c_str(), text.c_str(), text.size(), nesting));
    EXPECT_EQ(nesting.error, "模式嵌套超过上限: 512");

    std::string nested = "x";
    for (int i = 0; i < 3000; ++i)
        nested = "@(" + nested + ")";
    qvsh::GlobBudget groups;
    EXPECT_FALSE(qvsh::globMatch(nested.c_str(), "x", 1, groups));
    EXPECT_EQ(groups.error, "模式嵌套超过上限: 512");

    // Repetition walks positions instead of recursing per piece.
    const std::string pieces = std::string(200000, 'a') + "b";
    qvsh::GlobBudget repeat;
    EXPECT_TRUE(qvsh::globMatch("+(a)b", pieces.c_str(), pieces.size(), repeat));
    EXPECT_FALSE(repeat.stopped);
}

TEST(QvShellPattern, InterruptHookStopsMatching)
{
    int polls = 0;
    qvsh::GlobBudget budget;
    budget.interrupted = [&polls] { return ++polls == 3; };
    const std::string as(200, 'a');
    EXPECT_FALSE(qvsh::globMatch("*a*a*a*a*a*a*a*a*b", as.c_str(), as.size(), budget));
    EXPECT_TRUE(budget.stopped);
    EXPECT_TRUE(budget.error.empty());
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(budget.steps, 3 * qvsh::GlobBudget::kPollEvery);
}

TEST(QvShellPattern, PathnameExpansionAgreesWithBash)
{
    QvTestTempDir dir;
    for (const char* name : {"b.c", "a.c", ".x.c", "B.c", "src/m.c", "src/n.h", "src/.d.c", "d.c/keep", "e-f"})
        ASSERT_EQ(dir.shell("mkdir -p \"$(dirname '" + std::string(name) + "')\" && touch '" + name + "'"), 0);
    const std::vector<std::string> patterns = {"*.c", "src/*.c", "src/*", "*/x.c", "?.c", "[ab].c", "*", "@(a|b).c",
        "!(*.c)", "*.nomatch", "[!a-z]*", "*-*", "d.c/*", "src/[mn].?", "*(a|b).c", "\\*"};
    QvShell sh;
    sh.cwd = dir.path();
    std::string ours;
    for (const std::string& p : patterns) {
        for (const std::string& field : sh.expandPathname(p))
            ours += field + "\n";
        ours += "--\n";
    }
    EXPECT_EQ(ours, bashGlob(dir.path(), patterns));
    EXPECT_TRUE(sh.expandError.empty());

    // From the root: one leading slash.
    const std::vector<std::string> root = sh.expandPathname("/t*");
    EXPECT_NE(std::find(root.begin(), root.end(), "/tmp"), root.end());

    // A deliberate difference: pattern characters in the directory part are not expanded.
    EXPECT_EQ(sh.expandPathname("s*/m.c"), (std::vector<std::string>{"s*/m.c"}));

    sh.optNullglob = true;
    EXPECT_TRUE(sh.expandPathname("*.nomatch").empty());
    EXPECT_TRUE(sh.expandPathname("s*/*.c").empty());
    EXPECT_EQ(sh.expandPathname("*.h").size(), 0u);
    EXPECT_EQ(sh.expandPathname("src/*.h"), (std::vector<std::string>{"src/n.h"}));
}

TEST(QvShellPattern, CancelAndDeadlineStopGlobbing)
{
    QvTestTempDir dir;
    ASSERT_EQ(dir.shell("for i in $(seq 1 5000); do : > f$i; done"), 0);
    QvShell sh;
    sh.cwd = dir.path();
    EXPECT_EQ(sh.expandPathname("f*").size(), 5000u);
    sh.cancelled = true;
    EXPECT_TRUE(sh.expandPathname("f*").empty());
    EXPECT_EQ(sh.expandError, "命令已被取消");
    sh.cancelled = false;
    sh.expandError.clear();
    sh.deadlineMs = 1;
    EXPECT_TRUE(sh.expandPathname("f*").empty());
    EXPECT_EQ(sh.expandError, "命令超时, 已被终止");
}
