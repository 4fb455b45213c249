/*
 * Holds the shell's arithmetic against real bash. A table of expressions is run by one bash
 * process, and its output line i is compared with the result for expression i. arithEval computes
 * a single expression, while arithRun executes a comma-separated list of items that may change
 * variables; both read their variables from the shell object's vars, which must match what the
 * bash script sets. Intended departures from bash and error texts are kept in fixed tables.
 */
#include "binary/qvworker/tool/QvShellArith.h"
#include "QvCore/QvString.h"
#include "binary/qvworker/tool/QvShell.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// One bash run for a whole table: line i of the output is the value of expression i.
std::vector<std::string> bashArith(const std::string& setup, const std::vector<std::string>& exprs)
{
    std::string script = setup + "\n";
    for (const std::string& e : exprs)
        script += "echo $((" + e + "))\n";
    // The output ends in a newline, so the split leaves one empty part at the end, which the next
    // line drops. An expression that bash rejects would shift or shorten the lines; callers
    // compare the sizes before they index.
    std::vector<std::string> lines = str_split(qvTestRun("LC_ALL=C bash --norc -c " + qvTestShellQuote(script)), "\n");
    lines.pop_back();
    return lines;
}

// Failure becomes the word "ERR", the same word the generated bash script prints, so errors can be
// compared like values.
std::string ourArith(QvShell& sh, const std::string& expr)
{
    long long v = 0;
    return sh.arithEval(expr, v) ? std::to_string(v) : "ERR";
}

} // namespace

TEST(QvShellArith, AgreesWithBash)
{
    // Covers the places where a C-like evaluator easily goes wrong. "**" groups to the right, so
    // 2**3**2 is 2**9 = 512, and a sign binds tighter, so -2**2 is 4. Branches not taken must not
    // raise division errors, as in "0 && 1/0". The smallest value divided by -1 does not fit in 64
    // bits and needs its own handling in C++.
    const std::vector<std::string> exprs = {"", "  ", "1+2*3", "(1+2)*3", "-7/2", "-7%2", "7%-3", "2**3**2", "-2**2",
        "2**0", "0**0", "2**63", "3**40", "1 << 64", "1 << 65", "1 << 63", "-8 >> 1", "-1 >> 63", "1 << -1",
        "9223372036854775807 + 1", "-9223372036854775807 - 2", "4611686018427387904 * 4", "1 ? 2 : 3",
        "0 ? 2 : 0 ? 4 : 5", "0 || 5", "3 && 0", "!5", "!0", "~0", "--5", "-!0", "- - 5", "0x1f + 010", "0X10",
        "5 & 3 | 8 ^ 1", "1 < 2 == 1", "3 <= 3", "3 >= 4", "2 != 2", "x + 1", "y * 2", "x == 5", "$x + $y", "$? == 0",
        "((((1))))", "7 - - 2", "(-9223372036854775807 - 1) / -1", "(-9223372036854775807 - 1) % -1",
        "5 > 3 && 2 > 1 || 0", "12 / 4 * 3 % 5", "0 && 1/0", "1 || 1 % 0", "1 ? 2 : 1/0", "0 ? 1/0 : 3",
        "0 ? (0 || 1/0) : 4", "z * 2", "-z"};
    const std::vector<std::string> bash = bashArith("x=5; y=' 21'; z='x + 1'", exprs);
    ASSERT_EQ(bash.size(), exprs.size());
    QvShell sh;
    // Must hold the same values as the bash setup above. A variable's text is evaluated as an
    // expression of its own: z is "x + 1", so "z * 2" is (5 + 1) * 2 = 12, not 5 + 1 * 2 = 7.
    sh.vars["x"] = "5";
    sh.vars["y"] = " 21";
    sh.vars["z"] = "x + 1";
    for (size_t i = 0; i < exprs.size(); ++i)
        EXPECT_EQ(ourArith(sh, exprs[i]), bash[i]) << exprs[i];
}

TEST(QvShellArith, GeneratedExpressionsAgreeWithBash)
{
    // A seeded table of nested expressions over every operator but "**" (whose negative exponents
    // are a deliberate difference), compared with bash, errors included.
    const char* const ops[] = {
        "+", "-", "*", "/", "%", "<<", ">>", "<", ">", "<=", ">=", "==", "!=", "&", "|", "^", "&&", "||"};
    const char* const unary[] = {"", "", "-", "!", "~", "+"};
    const char* const atoms[] = {"0", "1", "2", "7", "13", "0x1f", "x", "y", "9223372036854775807", "63", "64"};
    // The fixed seed gives the same sequence of random numbers on each run.
    std::mt19937 rng(3);
    // A std::function, because the lambda has to call itself. Beyond depth 3 only atoms are
    // produced, which ends the recursion. The divisors 6, 11 and 18 are the lengths of the three
    // tables and must change with them.
    std::function<std::string(int)> gen = [&](int depth) -> std::string {
        if (depth > 3 || rng() % 3 == 0)
            return std::string(unary[rng() % 6]) + atoms[rng() % 11];
        // Three of the five outcomes are binary operators. Operands are joined without
        // parentheses, so neighbouring operators test precedence and grouping too.
        switch (rng() % 5) {
        case 0: return std::string(unary[rng() % 6]) + "(" + gen(depth + 1) + ")";
        case 1: return gen(depth + 1) + " ? " + gen(depth + 1) + " : " + gen(depth + 1);
        default: return gen(depth + 1) + " " + ops[rng() % 18] + " " + gen(depth + 1);
        }
    };
    std::vector<std::string> exprs;
    std::string script = "x=5; y=-3\n";
    for (int i = 0; i < 2000; ++i) {
        // v is unset before each let, so a failed expression cannot show the value of the one
        // before it; "${v-ERR}" then prints ERR.
        exprs.push_back(gen(0));
        // let fails without ending the script, where a failing $(( )) would end it.
        script += "unset v; let \"v = (" + exprs.back() + ")\" 2>/dev/null; echo \"${v-ERR}\"\n";
    }
    QvTestTempDir dir;
    // The script has 2000 lines and is run from a file, since the system limits the length of a
    // single command-line argument.
    ASSERT_TRUE(dir.save("exprs.sh", script));
    std::vector<std::string> bash = str_split(qvTestRun("LC_ALL=C bash --norc " + dir.file("exprs.sh")), "\n");
    bash.pop_back();
    ASSERT_EQ(bash.size(), exprs.size());
    QvShell sh;
    sh.vars = {{"x", "5"}, {"y", "-3"}};
    for (size_t i = 0; i < exprs.size(); ++i)
        EXPECT_EQ(ourArith(sh, exprs[i]), bash[i]) << exprs[i];
}

TEST(QvShellArith, DeliberateDifferencesFromBash)
{
    // Where this evaluator departs from bash on purpose: no assignment, comma, increment (only a
    // whole item of `(( ))` or `$(( ))` steps a variable) or "#" bases inside an expression, clamped literals, lenient
    // numbers, and "**" below 1 gives 1.
    struct Case
    {
        const char* expr;
        const char* want;
    };
    // A literal is clamped before its sign is applied, so the large negative one ends at
    // -9223372036854775807, one short of the minimum. Reading stops at the first character that is
    // no digit of the base: "08" is octal and gives 0, and the variable v gives 12.
    const Case cases[] = {{"99999999999999999999", "9223372036854775807"},
        {"-99999999999999999999", "-9223372036854775807"}, {"08", "0"}, {"12abc", "12"}, {"1e3", "1"}, {"2 ** -1", "1"},
        {"x++", "ERR"}, {"v", "12"}, {"a[1]", "ERR"}, {"x = 1", "ERR"}, {"1, 2", "ERR"}, {"2#101", "ERR"}};
    QvShell sh;
    sh.vars["x"] = "5";
    sh.vars["v"] = " 12abc";
    for (const Case& c : cases)
        EXPECT_EQ(ourArith(sh, c.expr), c.want) << c.expr;
}

TEST(QvShellArith, Errors)
{
    struct Case
    {
        const char* expr;
        const char* message;
    };
    // The token in a message is the rest of the text from where evaluation stopped: "1 # 2" has a
    // complete operand and then "# 2" left over. In "(7/0" the division fails before the missing
    // parenthesis is noticed, so that error wins.
    const Case cases[] = {{"(1 + 2", "syntax error: missing `)' in arithmetic expression"},
        {"1 ? 2", "syntax error: missing `:' in arithmetic expression"},
        {"1 # 2", "syntax error in expression (error token is \"# 2\")"},
        {"#", "syntax error: invalid arithmetic operator (error token is \"#\")"},
        {"1 + $", "syntax error: invalid arithmetic operator (error token is \"\")"},
        {"1 +", "syntax error: operand expected"}, {"2 * ", "syntax error: operand expected"},
        {"x = 1", "syntax error in expression (error token is \"= 1\")"},
        {"(1 + @)", "syntax error: missing `)' in arithmetic expression"},
        // Division and remainder by zero are bash's errors, with its token: the divisor onwards.
        {"7/0", "division by 0 (error token is \"0\")"}, {"7 % 0", "division by 0 (error token is \"0\")"},
        {"7/0 + 1", "division by 0 (error token is \"0 + 1\")"},
        {"7/(1-1)", "division by 0 (error token is \"(1-1)\")"}, {"(7/0", "division by 0 (error token is \"0\")"}};
    QvShell sh;
    for (const Case& c : cases) {
        long long v = 0;
        // The marker text shows that a failure really writes the message; the last lines of the
        // test show that success leaves it alone.
        std::string error = "untouched";
        EXPECT_FALSE(sh.arithEval(c.expr, v, &error)) << c.expr;
        EXPECT_EQ(error, c.message) << c.expr;
    }
    long long v = 0;
    std::string error = "untouched";
    EXPECT_TRUE(sh.arithEval("1", v, &error));
    EXPECT_EQ(error, "untouched");
}

TEST(QvShellArith, DivisionErrorMatchesBash)
{
    // bash reports the error on stderr and puts its own prefix before it, hence the redirection
    // and the search for a part of the text.
    const std::string out = qvTestRun("LC_ALL=C bash --norc -c 'echo $((7/0 + 1))' 2>&1");
    EXPECT_NE(out.find(": division by 0 (error token is \"0 + 1\")"), std::string::npos) << out;
}

TEST(QvShellArith, DeepNestingIsAnError)
{
    QvShell sh;
    // Five forms that each nest in a different way: parentheses, two unary operators, the
    // conditional and the right-grouping "**". The evaluator must stop at its depth limit instead
    // of using up the stack. The "1?" chain has no colon at all, yet the nesting error has to come
    // first.
    for (const std::string& deep : {std::string(100000, '(') + "1" + std::string(100000, ')'),
             std::string(100000, '!') + "0", std::string(100000, '~') + "0",
             [] {
                 std::string s;
                 for (int i = 0; i < 20000; ++i)
                     s += "1?";
                 return s + "1";
             }(),
             [] {
                 std::string s = "2";
                 for (int i = 0; i < 20000; ++i)
                     s += "**2";
                 return s;
             }()}) {
        long long v = 0;
        std::string error;
        EXPECT_FALSE(sh.arithEval(deep, v, &error)) << deep.substr(0, 10);
        EXPECT_EQ(error, "算术表达式嵌套超过上限: 256") << deep.substr(0, 10);
    }
    // 200 levels stay below the limit of 256 and must still be evaluated.
    const std::string fine = std::string(200, '(') + "1" + std::string(200, ')');
    long long v = 0;
    EXPECT_TRUE(sh.arithEval(fine, v));
    EXPECT_EQ(v, 1);
}

TEST(QvShellArith, Numbers)
{
    // Here the sign belongs to the number, so the smallest 64-bit value can be reached, unlike
    // with a literal inside an expression. Values beyond the range are clamped in decimal, hex and
    // octal alike, and text without leading digits is 0.
    const std::vector<std::pair<std::string, long long>> cases = {{"", 0}, {"abc", 0}, {"  -12x", -12}, {"+0x1F", 31},
        {"017", 15}, {"08", 0}, {"0x", 0}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", INT64_MAX},
        {"-0x8000000000000001", INT64_MIN}, {"0777777777777777777777777", INT64_MAX}};
    for (const auto& [text, want] : cases)
        EXPECT_EQ(qvsh::arithNumber(text), want) << text;
}

TEST(QvShellArith, RunAgreesWithBash)
{
    // Each script: the arithmetic command text, then the variables printed after it.
    const std::vector<std::string> texts = {"x = 5, y = x * 2", "x == 5", "x++", "++x", "x--", "--x", "x += 3",
        "x -= 3", "x *= 3", "x /= 2", "x %= 2", "x <<= 2", "x >>= 1", "x &= 6", "x |= 8", "x ^= 1",
        "x = 2, x *= x, y = x + 1", "  ", "x = 9223372036854775807, x += 1", "z = 3, z++, z"};
    std::string script;
    // Each text runs in a subshell, so its variables do not leak into the next one. Resetting
    // sh.vars in the loop below does the same on this side.
    for (const std::string& text : texts)
        script += "(x=4; (( " + text + " )); echo \"$? <$x> <$y> <$z>\")\n";
    std::vector<std::string> bash = str_split(qvTestRun("LC_ALL=C bash --norc -c " + qvTestShellQuote(script)), "\n");
    bash.pop_back();
    ASSERT_EQ(bash.size(), texts.size());
    QvShell sh;
    for (size_t i = 0; i < texts.size(); ++i) {
        sh.vars = {{"x", "4"}};
        long long value = 0;
        const bool ok = sh.arithRun(texts[i], value);
        // Asks count first, so an absent variable prints as empty, as an unset one does in bash,
        // without being created by the lookup.
        auto var = [&sh](const char* n) { return sh.vars.count(n) ? sh.vars[n] : std::string(); };
        // Mirrors the exit status of (( )): 0 for a non-zero value, 1 for zero or an error. For
        // "x++" the value is the old 4, so the line reads "0 <5> <> <>".
        const std::string mine =
            std::to_string(ok && value != 0 ? 0 : 1) + " <" + var("x") + "> <" + var("y") + "> <" + var("z") + ">";
        EXPECT_EQ(mine, bash[i]) << texts[i];
    }
    // No comma operator inside an expression: the item fails and nothing is stored.
    sh.vars = {{"x", "4"}};
    long long value = 0;
    EXPECT_FALSE(sh.arithRun("x = (1, 2)", value));
    EXPECT_EQ(sh.vars["x"], "4");
}

TEST(QvShellArith, RunEdges)
{
    QvShell sh;
    // Starts at 7 to show that an empty text sets the value to 0 rather than leaving it.
    long long value = 7;
    EXPECT_TRUE(sh.arithRun("", value));
    EXPECT_EQ(value, 0);
    std::string error;
    // Items run from left to right and the first failure ends the list. x keeps the 2 already
    // stored, y is not created, z is not reached, and value still holds the result of the last
    // item that worked.
    EXPECT_FALSE(sh.arithRun("x = 2, y /= 0, z = 1", value, &error));
    EXPECT_EQ(error, "division by 0 (error token is \"0\")");
    EXPECT_EQ(value, 2);
    EXPECT_EQ(sh.vars["x"], "2");
    EXPECT_FALSE(sh.vars.count("y"));
    EXPECT_FALSE(sh.vars.count("z"));
    // Only the first "=" assigns; the right side is the plain expression "y = 3", where evaluation
    // stops at the second one.
    EXPECT_FALSE(sh.arithRun("x = y = 3", value, &error));
    EXPECT_EQ(error, "syntax error in expression (error token is \"= 3\")");
    EXPECT_TRUE(sh.arithRun("x = ", value));
    EXPECT_EQ(sh.vars["x"], "0");
    // A variable known only from the server's allowed environment lives on as a shell variable.
    const std::string home = QvShell::envGet("HOME");
    ASSERT_FALSE(home.empty());
    // Removes any shell variable of that name, so the next call has to take the old value from the
    // environment. A path such as "/root" has no leading digits and reads as 0, which makes the
    // stored result 1.
    sh.vars.erase("HOME");
    EXPECT_TRUE(sh.arithRun("HOME += 1", value));
    EXPECT_EQ(sh.vars["HOME"], std::to_string(qvsh::arithNumber(home) + 1));
    // The quotient 9223372036854775808 does not fit, so the value stays at the minimum, and the
    // remainder is 0. A native 64-bit division would overflow here.
    sh.vars["m"] = "-9223372036854775808";
    EXPECT_TRUE(sh.arithRun("m /= -1", value));
    EXPECT_EQ(sh.vars["m"], "-9223372036854775808");
    EXPECT_TRUE(sh.arithRun("m %= -1", value));
    EXPECT_EQ(sh.vars["m"], "0");
    // lastStatus is what "$?" reads; a true comparison gives 1.
    sh.lastStatus = 3;
    EXPECT_TRUE(sh.arithRun("$? == 3", value));
    EXPECT_EQ(value, 1);
}
