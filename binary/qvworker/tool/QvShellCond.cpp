// `[[ ]]` conditional expressions: file, string, pattern, regular-expression and integer tests.
#include "binary/qvworker/tool/QvShell.h"

#include "QvCore/QvFileInfo.h"
#include "QvCore/QvRegExp.h"

#include <cstdlib>
#include <cstring>

namespace {

// Reads an optional sign and leading decimal digits and ignores the rest, so "12abc" gives 12,
// "010" gives 10 and text without digits gives 0. Values beyond the range stop at the largest or
// smallest long long.
long long decimalClamped(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// Orders by unsigned byte value, independent of locale. When one string is a prefix of the other,
// the shorter comes first: "ab" is less than "abc".
bool byteLess(const std::string& a, const std::string& b)
{
    const size_t n = std::min(a.size(), b.size());
    const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    return c < 0 || (c == 0 && a.size() < b.size());
}

} // namespace

// The return value says whether evaluation worked; the truth of the condition is in `value`, which
// stays false on failure. A node is a group (`cond`), a list (`items` joined by `ops`) or a single
// test, checked in that order, and each shape applies its own `negate` once, after its result is
// known.
bool QvShell::condEval(const QvShellAst::NodePtr& node, bool& value, std::string& error)
{
    value = false;
    if (!node)
        return true;
    if (node->cond) {
        if (!condEval(node->cond, value, error))
            return false;
        value = value != node->negate;
        return true;
    }
    if (!node->items.empty()) {
        if (!condEval(node->items[0], value, error))
            return false;
        // `ops[i - 1]` stands between items i-1 and i, and a missing operator counts as "&&".
        // Leaving the loop early also keeps later items unexpanded, so their command substitutions
        // do not run.
        for (size_t i = 1; i < node->items.size(); ++i) {
            const std::string& op = i - 1 < node->ops.size() ? node->ops[i - 1] : std::string("&&");
            if ((op == "&&" && !value) || (op == "||" && value))
                break;
            if (!condEval(node->items[i], value, error))
                return false;
        }
        value = value != node->negate;
        return true;
    }
    std::string left;
    // A word that expands to no field, such as an unquoted empty variable, is tested as the empty
    // string and is no error.
    if (!node->words.empty()) {
        const std::vector<std::string> fields = expandWord(node->words[0], nullptr, true, true, false);
        left = fields.empty() ? std::string() : fields[0];
    }
    bool ok = true;
    // Two words make a binary test and one word with a dash operator a unary test. A lone word, as
    // in `[[ $x ]]`, is true when it is not empty.
    if (node->words.size() >= 2)
        ok = condBinary(*node, left, value, error);
    else if (!node->text.empty() && node->text[0] == '-')
        ok = condUnary(node->text, left, value, error);
    else
        value = !left.empty();
    if (!ok)
        return false;
    value = value != node->negate;
    return true;
}

bool QvShell::condUnary(const std::string& op, const std::string& operand, bool& value, std::string& error)
{
    // Comparing the two booleans covers both operators: an empty operand gives true for -z and
    // false for -n.
    if (op == "-n" || op == "-z") {
        value = operand.empty() == (op == "-z");
        return true;
    }
    static const std::set<std::string> never = {"-t", "-L", "-h", "-p", "-S", "-b", "-c"};
    // These tests answer false without looking at the operand, so their negation is true for any
    // path.
    if (never.count(op)) {
        value = false;
        return true;
    }
    static const std::set<std::string> fileTests = {"-e", "-r", "-w", "-x", "-f", "-d", "-s"};
    if (!fileTests.count(op)) {
        error = "[[ ]] 不认识的测试: " + op;
        return false;
    }
    // Answered before `absolutePath` is called, so an empty name cannot be resolved to some
    // existing directory.
    if (operand.empty()) {
        value = false;
        return true;
    }
    const QvFileInfo info(absolutePath(operand));
    // -r, -w and -x share the last branch with -e: they report that the path exists, not what its
    // permissions allow.
    if (op == "-f")
        value = info.isFile();
    else if (op == "-d")
        value = info.isDir();
    else if (op == "-s")
        value = info.exists() && info.size() > 0;
    else
        value = info.exists();
    return true;
}

// `left` arrives expanded, but the right side is still raw text, because the operator decides how
// it must be expanded.
bool QvShell::condBinary(const QvShellAst::Node& node, const std::string& left, bool& value, std::string& error)
{
    const std::string& op = node.text;
    const std::string& written = node.words[1].text;
    const bool globOp = op == "==" || op == "=" || op == "!=";
    std::string right;
    if (globOp) {
        right = expandPattern(written);
    } else if (op == "=~") {
        // Splitting and pathname expansion are off, so spaces, `*` and `[` in the expression do
        // not break it up or turn it into file names.
        const std::vector<std::string> fields = expandWord({written}, nullptr, false, false, false);
        right = fields.empty() ? std::string() : fields[0];
    } else {
        right = expandString(written);
    }
    if (globOp) {
        // Quoted parts of the right side are literal in the pattern.
        qvsh::GlobBudget budget = matchBudget();
        const bool equal = qvsh::globMatch(right.c_str(), left.c_str(), left.size(), budget);
        // A match that ran out of budget has no usable answer. It must fail here, or `!=` would
        // turn it into true.
        if (budget.stopped) {
            error = matchStopMessage(budget);
            return false;
        }
        value = equal != (op == "!=");
        return true;
    }
    if (op == "=~") {
        // The framework's matcher runs on a step budget: a long subject cannot overflow the stack.
        QvRegExp regex;
        if (!regex.compile(right, 0)) {
            error = "[[ ]] 正则无效: " + regex.errorString();
            return false;
        }
        const QvRegExp::Result result = regex.testResult(left);
        // Negative results are matcher failures and are sorted out before the comparison with
        // `Matched`, so that they are not taken for "no match".
        if (result < 0) {
            error = std::string("[[ ]] 正则无效: ")
                + (result == QvRegExp::StepBudgetExhausted ? "匹配步数超出上限" : "内存不足");
            return false;
        }
        value = result == QvRegExp::Matched;
        return true;
    }
    if (op == "<" || op == ">") {
        // ">" swaps the operands instead of negating "<", so equal strings are false for both.
        value = op == "<" ? byteLess(left, right) : byteLess(right, left);
        return true;
    }
    static const std::set<std::string> numeric = {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
    if (numeric.count(op)) {
        const long long a = decimalClamped(left);
        const long long b = decimalClamped(right);
        value = op == "-eq" ? a == b
            : op == "-ne"   ? a != b
            : op == "-lt"   ? a < b
            : op == "-le"   ? a <= b
            : op == "-gt"   ? a > b
                            : a >= b;
        return true;
    }
    if (op == "-nt" || op == "-ot") {
        const QvFileInfo a(absolutePath(left));
        const QvFileInfo b(absolutePath(right));
        // A missing file or empty name is an error here, not a false result as in the unary tests.
        // Equal times give false for both operators.
        if (left.empty() || right.empty() || !a.exists() || !b.exists()) {
            error = "[[ ]] -nt/-ot: 文件不存在";
            return false;
        }
        const int64_t ta = a.lastModified();
        const int64_t tb = b.lastModified();
        value = op == "-nt" ? ta > tb : ta < tb;
        return true;
    }
    error = "[[ ]] 不认识的运算符: " + op;
    return false;
}
