/*
 * Checks the shell parser by turning its trees into short strings. parseText() lexes a text, stops
 * at a lexing error and otherwise parses; tree() expects success and passes the root to dump(),
 * whose output the tables spell out. Other tables pin error messages with their lines, and
 * generated texts probe the nesting bound. The last two tests compare acceptance with a real bash,
 * which bashAccepts() starts over a temporary file, so they need bash on the machine.
 */
#include "binary/qvworker/tool/QvShellParser.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

using QvShellAst::Node;
using QvShellAst::NodePtr;

namespace {

std::string join(const std::vector<QvShellAst::Word>& words, const char* separator = " ")
{
    std::string out;
    for (size_t i = 0; i < words.size(); ++i)
        out += (i ? separator : "") + words[i].text;
    return out;
}

// Each redirect brings its own leading blank, so a command made of one redirect shows as "cmd(
// >out)". For a here-document the target is the body, not the delimiter, and quoted records that
// the delimiter word had quotes.
std::string dumpRedirects(const std::vector<QvShellAst::Redirect>& redirects)
{
    std::string out;
    for (const QvShellAst::Redirect& r : redirects) {
        out += " " + r.op + r.target;
        if (r.quoted)
            out += "(quoted)";
    }
    return out;
}

// A compact rendering of a tree: every kind, flag and field the parser fills.
std::string dump(const NodePtr& node)
{
    // tree() dumps the root even after a failed parse, so null must print as text instead of
    // crashing the test.
    if (!node)
        return "null";
    // Negation goes in front of every kind, and the node's own redirects and background mark go
    // behind, so the branches below need not handle them.
    std::string out = node->negate ? "!" : "";
    auto body = [](const NodePtr& n) { return "{" + dump(n) + "}"; };
    switch (node->kind) {
    // The order is assignments, arrays, words, redirects, not that of the source: "declare -a a=(1
    // 2)" comes out as "cmd(a=(1 2) declare -a)". An appending array carries the plus in its name,
    // so x+=(3) prints as +x=(3).
    case QvShellAst::SimpleCommand: {
        const QvShellAst::SimpleCmd& s = node->simple;
        std::string inner = join(s.assigns, " ");
        for (const auto& [name, elements] : s.arrays)
            inner += (inner.empty() ? "" : " ") + name + "=(" + join(elements) + ")";
        if (!s.words.empty())
            inner += (inner.empty() ? "" : " ") + join(s.words);
        out += "cmd(" + inner + dumpRedirects(s.redirects) + ")";
        break;
    }
    case QvShellAst::Pipeline:
        out += "pipe(";
        for (size_t i = 0; i < node->commands.size(); ++i)
            out += (i ? " | " : "") + dump(node->commands[i]);
        out += ")";
        break;
    // ops[i] follows items[i]. There is one operator fewer than items, or as many when a separator
    // ends the list: "(a; b)" holds one ";" and "a; b;" holds two.
    case QvShellAst::List:
        out += "list(";
        for (size_t i = 0; i < node->items.size(); ++i) {
            out += dump(node->items[i]);
            if (i < node->ops.size())
                out += " " + node->ops[i] + (i + 1 < node->items.size() ? " " : "");
        }
        out += ")";
        break;
    // conds[i] belongs to bodies[i], and an elif adds one to both. The else branch is a node of
    // its own, null when absent.
    case QvShellAst::If:
        out += "if";
        for (size_t i = 0; i < node->conds.size(); ++i)
            out += "[" + dump(node->conds[i]) + "]" + body(node->bodies[i]);
        if (node->elseBody)
            out += "else" + body(node->elseBody);
        break;
    // noInList keeps two forms apart: "for x; do" has no list and prints none, while "for x in;
    // do" has an empty one and prints as in().
    case QvShellAst::ForIn:
        out += std::string(node->select ? "select " : "for ") + node->text;
        if (!node->noInList)
            out += " in(" + join(node->words) + ")";
        out += body(node->body);
        break;
    case QvShellAst::WhileUntil:
        out += std::string(node->until ? "until[" : "while[") + dump(node->cond) + "]" + body(node->body);
        break;
    case QvShellAst::FunctionDef: out += "fn " + node->text + body(node->body); break;
    case QvShellAst::Subshell: out += "sub" + body(node->body); break;
    // words, bodies and ops run in parallel, one entry per arm. ops holds the terminator, and a
    // last arm that is ended by esac alone still gets ";;".
    case QvShellAst::Case:
        out += "case " + node->text + " in";
        for (size_t i = 0; i < node->words.size(); ++i)
            out += " " + node->words[i].text + ")" + body(node->bodies[i]) + node->ops[i];
        break;
    case QvShellAst::ArithCommand: out += "arith(" + node->text + ")"; break;
    case QvShellAst::ForArith: out += "for((" + node->text + "))" + body(node->body); break;
    // One kind covers four shapes, told apart by the fields that are filled: items for a chain of
    // && or ||, cond for a parenthesised group, a single word with empty text for a bare word, and
    // otherwise text as an operator with one or two operands. The order of the tests matters,
    // since the last branch reads words[0] and, unless there is exactly one word, words[1].
    case QvShellAst::CondExpr:
        if (!node->items.empty()) {
            out += "(";
            for (size_t i = 0; i < node->items.size(); ++i)
                out += (i ? " " + node->ops[i - 1] + " " : "") + dump(node->items[i]);
            out += ")";
        } else if (node->cond) {
            out += "group(" + dump(node->cond) + ")";
        } else if (node->words.size() == 1 && node->text.empty()) {
            out += "word(" + node->words[0].text + ")";
        } else {
            out += node->words.size() == 1 ? node->text + " " + node->words[0].text
                                           : node->words[0].text + " " + node->text + " " + node->words[1].text;
        }
        break;
    case QvShellAst::BraceGroup: out += "brace" + body(node->body); break;
    // A kind without a branch prints its number, so it shows up as a mismatch in a table instead
    // of vanishing.
    default: out += "kind" + std::to_string(node->kind);
    }
    // These belong to the node itself, such as a redirect behind fi or done. A simple command
    // keeps its own in simple, and they are printed inside its parentheses.
    out += dumpRedirects(node->redirects);
    if (node->background)
        out += "&";
    return out;
}

// The outcome of lexing and parsing together. After a lexing error root is null, ok is false and
// line stays 0.
struct Parsed
{
    bool ok = false;
    NodePtr root;
    std::string error;
    int line = 0;
};

Parsed parseText(const std::string& text)
{
    Parsed result;
    std::vector<qvsh::Token> tokens = qvsh::lex(text, result.error);
    // The lexer's message is returned in the same field a parser error would use, and the parser
    // is not started on the missing tokens.
    if (!result.error.empty())
        return result;
    // The parser gets the address of the vector, so tokens has to outlive it. The tree is read by
    // callers after both are gone.
    qvsh::Parser parser(&tokens);
    result.ok = parser.parse(result.root, result.error);
    result.line = parser.errorLine;
    return result;
}

std::string tree(const std::string& text)
{
    Parsed p = parseText(text);
    EXPECT_TRUE(p.ok) << text << ": " << p.error;
    return dump(p.root);
}

struct TreeCase
{
    const char* text;
    const char* tree;
};

// Empty input, or separators alone, gives a pipeline without commands rather than a null root. A
// single command stands bare, with no pipeline or list around it.
TEST(QvShellParser, ListsPipelinesAndSimpleCommands)
{
    // "&" marks the item before it as background and leaves ";" as the operator, so "a & b" is
    // list(cmd(a)& ; cmd(b)). In "a | b && c; d &" the && chain is a list of its own, nested in
    // the ";" list. Two "!" cancel out, and a "!" after a pipe is an ordinary word. time leaves no
    // trace in front of a command; with nothing behind it, a ":" command takes its place.
    const TreeCase cases[] = {
        {"", "pipe()"},
        {"\n\n;\n", "pipe()"},
        {"a", "cmd(a)"},
        {"a | b", "pipe(cmd(a) | cmd(b))"},
        {"a |\n\nb", "pipe(cmd(a) | cmd(b))"},
        {"a && b || c", "list(cmd(a) && cmd(b) || cmd(c))"},
        {"a &&\nb", "list(cmd(a) && cmd(b))"},
        {"a; b;", "list(cmd(a) ; cmd(b) ;)"},
        {"a & b", "list(cmd(a)& ; cmd(b))"},
        {"a &", "cmd(a)&"},
        {"a | b && c; d &", "list(list(pipe(cmd(a) | cmd(b)) && cmd(c)) ; cmd(d)& ;)"},
        {"! a | b", "!pipe(cmd(a) | cmd(b))"},
        {"! ! a", "cmd(a)"},
        {"!\n a", "!cmd(a)"},
        {"a | ! b", "pipe(cmd(a) | cmd(! b))"},
        {"x=1 y=2", "cmd(x=1 y=2)"},
        {"x=1 cmd y=2", "cmd(x=1 cmd y=2)"},
        {"echo x=1", "cmd(echo x=1)"},
        {"local x=1", "cmd(local x=1)"},
        {"export -n a=1 b=2", "cmd(export -n a=1 b=2)"},
        {"declare -a a=(1 2)", "cmd(a=(1 2) declare -a)"},
        {"x=(1 2)", "cmd(x=(1 2))"},
        {"x+=(3) y=()", "cmd(+x=(3) y=())"},
        {"a[i+1]+=y", "cmd(a[i+1]+=y)"},
        {"x=1 if y", "cmd(x=1 if y)"},
        {"in", "cmd(in)"},
        {"echo if then fi }", "cmd(echo if then fi })"},
        {"> out", "cmd( >out)"},
        {"cat < in > out 2>&1 2>>e 2>f &>g", "cmd(cat <in >out 2>&1 2>>e 2>f &>g)"},
        {"echo hi >&2", "cmd(echo hi >&2)"},
        {"echo hi >&out.txt", "cmd(echo hi >&out.txt)"},
        {"exec <&- >&- x", "cmd(exec x <&- >&-)"},
        {"cat <<<word", "cmd(cat <<<word)"},
        {"cat <<-'EOF'\n\tbody\nEOF", "cmd(cat <<body\n(quoted))"},
        {"cat <<E\"\"\nx\nE", "cmd(cat <<x\n(quoted))"},
        {"cat <<E\nx\nE", "cmd(cat <<x\n)"},
        {"cat <<E", "cmd(cat <<)"},
        {"time", "cmd(:)"},
        {"time -p -- -p-", "cmd(:)"},
        {"time a | b", "pipe(cmd(a) | cmd(b))"},
        {"(time)", "sub{cmd(:)}"},
        {"echo ((x))", "cmd(echo x)"},
    };
    for (const TreeCase& c : cases)
        EXPECT_EQ(tree(c.text), c.tree) << "text: " << c.text;
}

TEST(QvShellParser, CompoundCommands)
{
    // A body of one command ended by ";" is that command without a list: "then b;" gives {cmd(b)}.
    // Braces around a function body vanish, so the redirect in "f() { echo; } > log" lands on the
    // echo node, whereas parentheses stay visible as sub. In "for x in a do; do b; done" the first
    // do is a list word, because the list runs on to the separator. The two negations in "! [[ ! a
    // ]]" cancel out.
    const TreeCase cases[] = {
        {"if a; then b; fi", "if[cmd(a)]{cmd(b)}"},
        {"if a; then b; elif c; then d; else e; fi > f", "if[cmd(a)]{cmd(b)}[cmd(c)]{cmd(d)}else{cmd(e)} >f"},
        {"if a\nthen\n b\nfi", "if[cmd(a)]{cmd(b)}"},
        {"for x in a b; do echo; done", "for x in(a b){cmd(echo)}"},
        {"for x; do :; done", "for x{cmd(:)}"},
        {"for x do :; done", "for x{cmd(:)}"},
        {"for x in; do :; done", "for x in(){cmd(:)}"},
        {"for x in a do; do b; done", "for x in(a do){cmd(b)}"},
        {"for x in a; { b; } 2>e", "for x in(a){cmd(b)} 2>e"},
        {"for ((i=0; i<3; i++)); do echo; done", "for((i=0; i<3; i++)){cmd(echo)}"},
        {"for ((;;)) { break; }", "for((;;)){cmd(break)}"},
        {"select x in a b; do break; done", "select x in(a b){cmd(break)}"},
        {"while a; b; do c; done", "while[list(cmd(a) ; cmd(b) ;)]{cmd(c)}"},
        {"until a; do b; done >o", "until[cmd(a)]{cmd(b)} >o"},
        {"case x in a|b) y;; *) z;; esac", "case x in a|b){cmd(y)};; *){cmd(z)};;"},
        {"case x in (a) ;; esac", "case x in a){cmd(:)};;"},
        {"case x in esac", "case x in"},
        {"case $x in a) b;& c) d;;& ) e\nesac", "case $x in a){cmd(b)};& c){cmd(d)};;& *){cmd(e)};;"},
        {"case x\nin\n a b) c;;\nesac", "case x in ab){cmd(c)};;"},
        {"(a; b) > out", "sub{list(cmd(a) ; cmd(b))} >out"},
        {"{ a; b; } 2>err", "brace{list(cmd(a) ; cmd(b) ;)} 2>err"},
        {"{ a; } | (b)", "pipe(brace{cmd(a)} | sub{cmd(b)})"},
        {"f() { echo; } > log", "fn f{cmd(echo) >log}"},
        {"f()\n{ echo; }", "fn f{cmd(echo)}"},
        {"function f { a; b; }", "fn f{list(cmd(a) ; cmd(b) ;)}"},
        {"function f() ( echo )", "fn f{sub{cmd(echo)}}"},
        {"function f ( echo )", "fn f{sub{cmd(echo)}}"},
        {"time() { :; }", "fn time{cmd(:)}"},
        {"((i++))", "arith(i++)"},
        {"! ((x))", "!arith(x)"},
        {"[[ -f x ]]", "-f x"},
        {"[[ a < b ]] > out", "a < b >out"},
        {"[[ ! ( a == b ) ]]", "!group(a == b)"},
        {"! [[ ! a ]]", "word(a)"},
        {"[[ ! -f x && ( a == b || c ) ]]", "(!-f x && group((a == b || word(c))))"},
        {"[[ a && b || c && d ]]", "((word(a) && word(b)) || (word(c) && word(d)))"},
        {"[[ -n ]]x ]]", "-n ]]x"},
        {"[[ x =~ ^a.*$ ]]", "x =~ ^a.*$"},
    };
    for (const TreeCase& c : cases)
        EXPECT_EQ(tree(c.text), c.tree) << "text: " << c.text;
}

TEST(QvShellParser, SimpleCommandsCarryTheLineOfTheirFirstToken)
{
    Parsed p = parseText("a\n\nif b\nthen c; fi");
    ASSERT_TRUE(p.ok) << p.error;
    // Fatal, because the indexing below would be undefined on a root without items.
    ASSERT_EQ(p.root->kind, QvShellAst::List);
    EXPECT_EQ(p.root->items[0]->line, 1);
    EXPECT_EQ(p.root->items[1]->line, 0);
    EXPECT_EQ(p.root->items[1]->conds[0]->line, 3);
    EXPECT_EQ(p.root->items[1]->bodies[0]->line, 4);
    EXPECT_EQ(tree("time"), "cmd(:)");
    EXPECT_EQ(parseText("time").root->line, 0);
}

TEST(QvShellParser, ErrorsNameTheTokenAndTheLine)
{
    const char* const eof = "syntax error: unexpected end of file";
    const struct
    {
        const char* text;
        const char* error;
        int line;
    } cases[] = {
        {"a;;b", "syntax error near unexpected token `;;'", 1},
        {"a & &", "syntax error near unexpected token `&'", 1},
        {"a\n&", "syntax error near unexpected token `&'", 2},
        {")", "syntax error near unexpected token `)'", 1},
        {"a )", "syntax error near unexpected token `)'", 1},
        {"a |", eof, 1},
        {"a &&", eof, 1},
        {"a\nb |", eof, 2},
        {"fi", "syntax error near unexpected token `fi'", 1},
        {"a; done", "syntax error near unexpected token `done'", 1},
        {"}", "syntax error near unexpected token `}'", 1},
        {"then", "syntax error near unexpected token `then'", 1},
        {"if a then b fi", eof, 1},
        {"if a; then fi", "syntax error near unexpected token `fi'", 1},
        {"if a; then b; fi fi", "syntax error near unexpected token `fi'", 1},
        {"a=(1;2)", "unexpected EOF while looking for matching `)'", 1},
        {"case a in a) x; b) y;; esac", "syntax error near unexpected token `)'", 1},
        {"a=(1 | b)", "unexpected EOF while looking for matching `)'", 1},
        {"cat <", eof, 1},
        {"cat <\n", "syntax error near unexpected token `newline'", 1},
        {"echo > | b", "syntax error near unexpected token `|'", 1},
        {"a >& ;", "syntax error near unexpected token `newline'", 1},
        {"a | | b", "syntax error near unexpected token `|'", 1},
        {"for x in a\n\ndo :; done", "syntax error near unexpected token `newline'", 2},
        {"for 1 in a; do :; done", "syntax error near unexpected token `1'", 1},
        {"for x in a b do echo; done", "syntax error near unexpected token `done'", 1},
        {"while a; done", "syntax error near unexpected token `done'", 1},
        {"case x y", "syntax error near unexpected token `y'", 1},
        {"case x in a) b", eof, 1},
        {"case x in a b; esac", "syntax error near unexpected token `newline'", 1},
        {"case ; in", "syntax error near unexpected token `newline'", 1},
        {"(a", eof, 1},
        {"(a\n\n", eof, 3},
        {"( )", "syntax error near unexpected token `)'", 1},
        {"{ a }", eof, 1},
        {"{ }", "syntax error near unexpected token `}'", 1},
        {"f() echo", "syntax error near unexpected token `echo'", 1},
        {"function f ( echo", "syntax error: unexpected end of file", 1},
        {"function", eof, 1},
        {"[[ ]]", eof, 1},
        {"[[ a == ]]", eof, 1},
        {"[[ a ==", "syntax error in conditional expression: unexpected end of file", 1},
        {"[[ a b ]]", "syntax error near unexpected token `b'", 1},
        {"[[ ( a ]]", eof, 1},
        {"[[ && a ]]", "syntax error in conditional expression: unexpected token `&&'", 1},
        {"[[", "syntax error in conditional expression: unexpected token `'", 1},
        {"[[ a\n&& b ]]", "syntax error near unexpected token `newline'", 1},
        {"!", eof, 1},
    };
    for (const auto& c : cases) {
        // parseText leaves line at 0 on a lexing error, so a matching line also proves that the
        // text got as far as the parser.
        Parsed p = parseText(c.text);
        EXPECT_FALSE(p.ok) << c.text;
        EXPECT_EQ(p.error, c.error) << c.text;
        EXPECT_EQ(p.line, c.line) << c.text;
    }
}

TEST(QvShellParser, FailedParseLeavesTheRootAndReportsLineOne)
{
    std::vector<qvsh::Token> tokens;
    // With no tokens there is no line to take, and failedLine must still give a usable 1.
    qvsh::Parser empty(&tokens);
    EXPECT_EQ(empty.failedLine(), 1);
    // The root holds a node before the call, and a failed parse must not reset it to null.
    NodePtr kept = std::make_shared<Node>();
    std::string error = "untouched";
    std::string lexError;
    tokens = qvsh::lex("a |", lexError);
    qvsh::Parser parser(&tokens);
    EXPECT_FALSE(parser.parse(kept, error));
    EXPECT_NE(kept, nullptr);
    EXPECT_EQ(error, "syntax error: unexpected end of file");
    tokens = qvsh::lex("a", lexError);
    qvsh::Parser fine(&tokens);
    EXPECT_TRUE(fine.parse(kept, error));
    // Success leaves the message of the earlier failure in place, so callers must go by the return
    // value and not by the text.
    EXPECT_EQ(error, "syntax error: unexpected end of file");
    EXPECT_EQ(fine.errorLine, 0);
}

std::string repeat(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The audit parses on the task's thread: nesting that would exhaust the stack is a syntax error
// at the line where the bound was crossed.
TEST(QvShellParser, NestingDeeperThanTheBoundIsASyntaxError)
{
    // Taken from the parser, so the texts and the expected message follow when the bound changes.
    const int bound = qvsh::Parser::kMaxDepth;
    const std::string tooDeep = "syntax error: 嵌套层数超过上限 " + std::to_string(bound);
    // Each pair nests through a different construct, since every path by which the parser can call
    // itself has to be counted. The empty close of time shows that a mere prefix counts as well.
    const struct
    {
        std::string open;
        std::string close;
    } forms[] = {
        {"( ", " )"},
        {"{ ", "; }"},
        {"if a; then ", "; fi"},
        {"while a; do ", "; done"},
        {"f() { ", "; }"},
        {"case x in a) ", ";; esac"},
        {"for x in a; do ", "; done"},
        {"time ", ""},
        {"a | ( ", " )"},
    };
    for (const auto& form : forms) {
        // One round below the bound must parse and one above it must fail; the loop asserts
        // nothing for exactly bound rounds.
        const std::string fits = repeat(form.open, bound - 1) + "x" + repeat(form.close, bound - 1);
        EXPECT_TRUE(parseText(fits).ok) << form.open << parseText(fits).error;
        const Parsed deep = parseText(repeat(form.open, bound + 1) + "x" + repeat(form.close, bound + 1));
        EXPECT_FALSE(deep.ok) << form.open;
        EXPECT_EQ(deep.error, tooDeep) << form.open;
    }
    // Groups inside [[ ]] are counted too. The number that must fit is bound - 2 here, one less
    // than for the commands above.
    const Parsed cond = parseText("[[ " + repeat("( ", bound + 1) + "a" + repeat(" )", bound + 1) + " ]]");
    EXPECT_EQ(cond.error, tooDeep);
    EXPECT_TRUE(parseText("[[ " + repeat("( ", bound - 2) + "a" + repeat(" )", bound - 2) + " ]]").ok);

    // Far beyond the bound: the parse stops at the bound instead of overflowing the stack.
    const Parsed huge = parseText("a\nb\n" + repeat("(\n", 50000));
    EXPECT_EQ(huge.error, tooDeep);
    EXPECT_EQ(huge.line, 3 + bound);
    // Long flat lines and chains are no nesting.
    EXPECT_TRUE(parseText(repeat("a && ", 10000) + "b").ok);
    // Pipes and negations must not use up depth per element either, or long but flat scripts would
    // be refused.
    EXPECT_TRUE(parseText(repeat("a | ", 10000) + "b").ok);
    EXPECT_TRUE(parseText(repeat("! ", 10001) + "b").ok);
    EXPECT_TRUE(parseText("[[ " + repeat("! a && ", 10000) + "b ]]").ok);
}

// Whether bash -n accepts each text. One bash reads them all (NUL-separated) and checks each in a
// child of its own, so that the test process forks once.
std::vector<bool> bashAccepts(const std::vector<std::string>& texts)
{
    // NUL separates the texts because many of them contain newlines, while a NUL cannot occur in
    // strings built from C literals.
    std::string input;
    for (const std::string& text : texts)
        input += text + '\0';
    const std::string path = testing::TempDir() + "/qv_shell_corpus";
    qvTestWriteFile(path, input);
    // IFS= and -r keep blanks and backslashes as written, and -d '' splits at NUL. Each text gets
    // a bash of its own, so a syntax error ends that child and the loop goes on. -n parses without
    // running the commands, and extglob must be on for patterns such as !(a|b). echo $? then
    // prints one status per text, in the order of the input.
    const std::string script = "while IFS= read -r -d '' line; do "
                               "bash --norc --noprofile -O extglob -n -c \"$line\" 2>/dev/null; echo $?; done < "
        + qvTestShellQuote(path);
    const std::string out = qvTestRun("bash --norc --noprofile -c " + qvTestShellQuote(script));
    std::vector<bool> accepted;
    // Each status must end in a newline: the last one found brings at to out.size() and ends the
    // loop, whereas npos + 1 would wrap to 0 and start over. Comparing two characters with "0\n"
    // accepts exactly status 0.
    for (size_t at = 0; at < out.size(); at = out.find('\n', at) + 1)
        accepted.push_back(out.compare(at, 2, "0\n") == 0);
    EXPECT_EQ(accepted.size(), texts.size());
    // Callers index the result by text. If bash printed too few statuses, the check above reports
    // it, and the padding with false keeps those accesses in range.
    accepted.resize(texts.size());
    return accepted;
}

// Whether a text parses, here and in bash -n: the corpus where both agree.
TEST(QvShellParser, AcceptanceAgreesWithBash)
{
    // The rows carry no expected result: bash gives it at run time. The accepted and refused
    // headings only group the rows for the reader, so a row under the wrong one would not fail. A
    // text on which the two differ belongs in the table of differences below.
    const char* const corpus[] = {
        // accepted
        "echo hello world",
        "a; b; c",
        "a && b || c",
        "a | b | c",
        "! a | b",
        "! ! a",
        "a &",
        "a & b",
        "a&&b||c",
        "x=1 y=2",
        "x=1 cmd arg",
        "local x=1",
        "declare -a a=(1 2)",
        "x=(1 2) y=3",
        "x+=(3)",
        "arr[i+1]+=y",
        "> out",
        "cat < in > out 2>&1",
        "echo a 1>&2 0<in 1>>out 2>>err",
        "cat 0<<E\nx\nE",
        "x=(1\n'2 3'\n)",
        "x=(a # note\n b)",
        "echo ${x/a/>} ${u:-a b} \"${u:-\"}\"}\"",
        "f() ( cd / )",
        "echo hi >&2",
        "echo hi >&out.txt",
        "cat <<<word",
        "cmd &>all",
        "exec 3<&- 4>&-",
        "if a; then b; elif c; then d; else e; fi",
        "if a\nthen b\nfi",
        "for x in a b; do echo $x; done",
        "for x; do :; done",
        "for x in; do :; done",
        "for x do :; done",
        "for x in a b\ndo\n  echo\ndone",
        "for ((i=0;i<3;i++)); do echo $i; done",
        "for ((;;)) { break; }",
        "for x in a; { echo; }",
        "select x in a b; do break; done",
        "while a; b; do c; done",
        "until false; do :; done",
        "case x in a|b) y;; *) z;; esac",
        "case x in (a) ;; esac",
        "case x in esac",
        "case $x in a) b;& c) d;;& *) e;; esac",
        "case x in\n  a) echo a\n     ;;\n  b) echo b;;\nesac",
        "(a; b) > out",
        "{ a; b; } 2>err",
        "f() { echo; } > log",
        "function f { echo; }",
        "function f() { echo; }",
        "function f ( echo )",
        "f() ( echo )",
        "((i++))",
        "(( i = 1 + 2 ))",
        "((x); y)",
        "[[ -f x ]]",
        "[[ a < b ]]",
        "[[ ! ( a == b ) ]]",
        "[[ a && b || c ]]",
        "[[ $x =~ ^a.*$ ]]",
        "time a | b",
        "time -p a",
        "time",
        "echo $(date) `date` $((1+2))",
        "echo \"a $(b \"c\") d\"",
        "echo 'single' \"double\" $'ansi\\n'",
        "ls !(a|b).txt @(x|y)",
        "echo a#b # comment",
        "cat <<EOF\nbody $x\nEOF",
        "cat <<-EOF\n\ttabbed\n\tEOF",
        "cat <<'EOF' | wc\n$x\nEOF",
        "cat <<E1 <<E2\na\nE1\nb\nE2",
        "a |\nb",
        "a ||\n\nb",
        "echo a \\\n  b",
        "echo ${x:-default} ${#x} ${x%.c}",
        "echo $((  (1+2)*3 ))",
        "a;",
        "x=$(case y in y) echo z;; esac)",
        "x=$(cat <<EOF\n)\nEOF\n)",
        "echo $(cat <<< hi)",
        "echo $( (echo hi) )",
        "echo $(echo ')')",
        "x=1 if y",
        "cat <<EOF",
        "{ a; } | b",
        "a | if x; then y; fi",
        "f() { g() { :; }; }",
        "time ! a",
        "! time a",
        "case x in a) if y; then z; fi;; esac",
        "for x in a; do :; done > out",
        "echo a; # c\nb",
        "echo $[1+2]",
        "a 2>&1 | b",
        "echo ~ ~/x \\; a\\ b 'a;b' \"a|b\"",
        "{ a; }; { b; }",
        "a && { b; } || (c)",
        "echo }",
        "echo {",
        "echo then",
        "a\n\n\nb",
        "if true; then\n  echo a\nfi\n",
        "f(){ :;}",
        "a=b=c",
        "export a=(1 2)",
        "[[ a ]] && b",
        "! [[ a ]]",
        // refused
        "a;;b",
        "a & &",
        ")",
        "a )",
        "a |",
        "a &&",
        "a ||",
        "fi",
        "done",
        "}",
        "then",
        "if a then b fi",
        "if a; then fi",
        "if; then b; fi",
        "cat <",
        "echo >",
        "a | | b",
        "(a",
        "{ a }",
        "{ }",
        "( )",
        "a=(1",
        "for x in a b do echo; done",
        "while a; done",
        "case x y",
        "case x in a) b",
        "f() echo",
        "[[ a ==",
        "echo \"unterminated",
        "echo 'unterminated",
        "echo `unterminated",
        "echo $(unterminated",
        "ls !(a|b",
        "a && && b",
        "((",
        "))",
        "(( a",
        "echo $((1+2)",
        "a >& ;",
        "case ; in",
        "case x in a) b ) ;; esac",
        "case a in a) echo A; b) echo B;; esac",
        "echo ${",
        "echo ${x:-${y}",
        "x=(1; 2)",
    };
    const std::vector<std::string> texts(std::begin(corpus), std::end(corpus));
    const std::vector<bool> bash = bashAccepts(texts);
    // ok is false for lexing and parsing errors alike, so an unclosed quote counts as refused here
    // just as it does in bash.
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(parseText(texts[i]).ok, bash[i]) << "text: " << texts[i];
}

// Where this language deliberately parts from bash: each line with the result here and in bash.
// All but the nesting bound follow from the language's own grammar.
TEST(QvShellParser, DeliberateDifferencesFromBash)
{
    // Several refusals start in the lexer. It splits "<&3" into "<", "&" and 3, so the parser
    // meets an operator where a target word is due; ">|" falls apart into ">" and "|" in the same
    // way. $(echo case) fails earlier still, in the lexer itself. The reasons in the last field
    // are printed when a row fails.
    const struct
    {
        const char* text;
        bool acceptedHere;
        const char* why;
    } differences[] = {
        {";", true, "stray separators are skipped at the start of a list"},
        {"; a", true, "stray separators are skipped at the start of a list"},
        {"a & ;", true, "a separator may follow &"},
        {"in", true, "in alone is a simple command"},
        {"}() { :; }", true, "} may name a function"},
        {"a | ! b", true, "! after a pipe is a command word"},
        {"echo ((x))", true, "(( )) is cut out as arithmetic at any token start"},
        {"!", false, "! needs a command"},
        {"for 1 in a; do :; done", false, "the loop variable must start like a name"},
        {"for x in a\n\ndo :; done", false, "only one newline before do"},
        {"local x=1 y=(2)", false, "declaration mode ends at the first non-option word"},
        {"f() if true; then :; fi", false, "function bodies are braces or parentheses"},
        {"[[ a\n&& b ]]", false, "no newlines inside [[ ]]"},
        {"[[ -f ]]", false, "a unary operator takes the next word, ]] included"},
        {"[[ a == ]]", false, "a binary operator takes the next word, ]] included"},
        {"[[ ]]", false, "]] alone is a word test, and the closing ]] is missing"},
        {"[[ a b ]]", false, "two words are no test"},
        {"echo $(echo case)", false, "case inside $( ) waits for esac"},
        {"cat <&3", false, "there is no <& operator"},
        {"a |& b", false, "there is no |& operator"},
        {"echo a >| f", false, "there is no >| operator"},
        {"echo a &>> f", false, "there is no &>> operator"},
        {"cat <> f", false, "there is no <> operator"},
        {"echo <(ls)", false, "no process substitution"},
        {"cat > >(wc)", false, "no process substitution"},
    };
    // The texts are copied in table order, so one index serves both lists. The generated text goes
    // last, beyond the loop's range, and is read through back().
    std::vector<std::string> texts;
    for (const auto& d : differences)
        texts.push_back(d.text);
    // Nesting beyond the bound, which bash parses.
    const int deep = qvsh::Parser::kMaxDepth + 1;
    texts.push_back(repeat("( ", deep) + "x" + repeat(" )", deep));
    const std::vector<bool> bash = bashAccepts(texts);
    for (size_t i = 0; i < std::size(differences); ++i) {
        const auto& d = differences[i];
        EXPECT_EQ(parseText(d.text).ok, d.acceptedHere) << d.text << " (" << d.why << ")";
        // bash must give the opposite answer. A row therefore fails when a different bash comes to
        // agree with this parser, which means that the row no longer describes a difference.
        EXPECT_EQ(bash[i], !d.acceptedHere) << d.text << ": bash agrees now (" << d.why << ")";
    }
    // One level past the bound separates the two: the parser refuses the text for its depth alone,
    // while bash has to accept the same parentheses.
    EXPECT_FALSE(parseText(texts.back()).ok);
    EXPECT_TRUE(bash.back());
}

} // namespace
