/*
 * Runs qvsh::lex over tables of short texts and compares a flat rendering of the tokens. Texts
 * that must lex go through lexed(), which expects an empty error and hands the tokens to
 * renderTokens(), so a row reads as text in, token string out. Texts with an unclosed form must
 * give no tokens and an exact message. Scanning helpers from the same namespace are called
 * directly, with npos standing for no match.
 */
#include "binary/qvworker/tool/QvShellLex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qvsh::Token;

namespace {

// Tokens as "kind:text" joined by blanks, with "@line" when the line is not 1; End shows as "$".
std::string renderTokens(const std::vector<Token>& tokens)
{
    std::string out;
    for (const Token& t : tokens) {
        if (!out.empty())
            out += ' ';
        // Indexed by the token's kind, so the entries must keep the order of those enumerators; a
        // kind without an entry here would be mislabelled or read past the end.
        static const char* const kinds[] = {"w", "op", "arith", "body", "$"};
        out += kinds[t.kind];
        if (t.kind != Token::End)
            out += ":" + t.text;
        if (t.line != 1)
            out += "@" + std::to_string(t.line);
    }
    return out;
}

// Passes a fresh error string because lex does not clear it on success. The check is non-fatal, so
// a failing text is still rendered and shows its token mismatch as well.
std::string lexed(const std::string& text)
{
    std::string error;
    std::vector<Token> tokens = qvsh::lex(text, error);
    EXPECT_EQ(error, "") << text;
    return renderTokens(tokens);
}

struct LexCase
{
    const char* text;
    const char* tokens;
};

// A digit joins a redirection only where a token starts: "2>err" gives the operator "2>", but
// "x2>y" gives the word x2 and then ">". The rows keep 0, 1 and 2 in the operator, leave 3 and 10
// before ">" as words of their own, and drop the number from closing forms, so "3>&-" becomes
// ">&-".
TEST(QvShellLex, TokenizesWordsOperatorsAndSpecialForms)
{
    // Backquotes are rewritten to $( ), also within double quotes, and lose the backslash before
    // $, a backquote or another backslash. A backslash-newline vanishes outside single quotes
    // without raising the line count, while a plain newline becomes the operator ";" and does
    // raise it. "((" needs a matching close to become arithmetic; "((x" falls back to two "("
    // operators.
    const LexCase cases[] = {
        {"", "$"},
        {"  \t # only a comment", "$"},
        {"echo a;b", "w:echo w:a op:; w:b $"},
        {"echo a\nb", "w:echo w:a op:; w:b@2 $@2"},
        {"a#b #c", "w:a#b $"},
        {"2>/dev/null", "op:2> w:/dev/null $"},
        {"3>&-", "op:>&- $"},
        {"7<&- x", "op:<&- w:x $"},
        {"1>&2", "op:1>& w:2 $"},
        {"cat 0<<E 1>>o\nx\nE", "w:cat op:0<< w:E body:x\n op:1>> w:o op:; $@2"},
        {"a 10>f 3>g", "w:a w:10 op:> w:f w:3 op:> w:g $"},
        {"x 2>&1", "w:x op:2>&1 $"},
        {"a 2>>log", "w:a op:2>> w:log $"},
        {"2>err", "op:2> w:err $"},
        {"x2>y", "w:x2 op:> w:y $"},
        {"cmd&>f", "w:cmd op:&> w:f $"},
        {"<&3", "op:< op:& w:3 $"},
        {"a ;;& b ;& c ;; d", "w:a op:;;& w:b op:;& w:c op:;; w:d $"},
        {"a<<<b", "w:a op:<<< w:b $"},
        {"a&&b||c|d&", "w:a op:&& w:b op:|| w:c op:| w:d op:& $"},
        {"a>>b<c", "w:a op:>> w:b op:< w:c $"},
        {"a >| b", "w:a op:> op:| w:b $"},
        {"((i=1+2))", "arith:i=1+2 $"},
        {"for (( i=0; i<3; i++ ))", "w:for arith: i=0; i<3; i++  $"},
        {"(( (a+1)*2 ))", "arith: (a+1)*2  $"},
        {"(())", "arith: $"},
        {"echo $((1+2))", "w:echo w:$((1+2)) $"},
        {"( (x) )", "op:( op:( w:x op:) op:) $"},
        {"((x); y)", "arith:x);  $"},
        {"((x", "op:( op:( w:x $"},
        {"echo ((x))", "w:echo arith:x $"},
        {"x=(1 2)", "w:x= op:( w:1 w:2 op:) $"},
        {"ls !(a|b).txt @(x y)z", "w:ls w:!(a|b).txt w:@(x y)z $"},
        {"a(b)", "w:a op:( w:b op:) $"},
        {"echo `date`", "w:echo w:$(date) $"},
        {"echo `a \\$b \\` \\\\ \\q`", "w:echo w:$(a $b ` \\ \\q) $"},
        {"echo \"x `date` y\"", "w:echo w:\"x $(date) y\" $"},
        {"${x:-a b}", "w:${x:-a b} $"},
        {"x=a; echo ${x/a/>}x \"${u:-\"}\"}\" ${u:-${v:-a; b}}",
            "w:x=a op:; w:echo w:${x/a/>}x w:\"${u:-\"}\"}\" w:${u:-${v:-a; b}} $"},
        {"echo ${u:-`echo b`} ${u:-'}'}", "w:echo w:${u:-$(echo b)} w:${u:-'}'} $"},
        {"echo $[1 + 2] $[", "w:echo w:$[1 + 2] w:$[ $"},
        {"echo 'a;b' \"c|d\" e\\;f", "w:echo w:'a;b' w:\"c|d\" w:e\\;f $"},
        {"echo $'a\\'b' c", "w:echo w:$'a\\'b' w:c $"},
        {"echo $(a \")\" ')' \\) (b))x", "w:echo w:$(a \")\" ')' \\) (b))x $"},
        {"echo \"$(echo \"a)\")\"", "w:echo w:\"$(echo \"a)\")\" $"},
        {"a \\\n b", "w:a w:b $"},
        {"a\\\nb", "w:ab $"},
        {"a \\\r\n b", "w:a w:b $"},
        {"'a\\\nb'", "w:'a\\\nb' $"},
        {"\"a\\\nb\"", "w:\"ab\" $"},
        {"a\\", "w:a\\ $"},
        {"=x a=b", "w:=x w:a=b $"},
        {"a\r\nb\r\n", "w:a op:; w:b@2 op:;@2 $@3"},
        {"caf\xc3\xa9 \x01x", "w:caf\xc3\xa9 w:\x01x $"},
    };
    for (const LexCase& c : cases)
        EXPECT_EQ(lexed(c.text), c.tokens) << "text: " << c.text;
}

TEST(QvShellLex, HereDocumentBodiesFollowTheirDelimiterWords)
{
    // Bodies come right behind their delimiter words, in order of appearance, although their text
    // starts after the next newline. Body lines do not count towards line numbers: in the first
    // row ls stands on the fourth line yet carries @2. The end line is compared with the unquoted
    // delimiter, so "E"O\F ends at EOF. A body cut off by the end of the text takes the rest plus
    // a newline, turning "x\n" into "x\n\n".
    const LexCase cases[] = {
        {"cat <<EOF\nhi\nEOF\nls", "w:cat op:<< w:EOF body:hi\n op:; w:ls@2 $@2"},
        {"cat <<-EOF\n\thi\n\t\tthere\n\tEOF\nls", "w:cat op:<<- w:EOF body:hi\nthere\n op:; w:ls@2 $@2"},
        {"cat <<EOF\n\thi\n\tEOF\nEOF\n", "w:cat op:<< w:EOF body:\thi\n\tEOF\n op:; $@2"},
        {"a <<A <<-B; c\n1\nA\n\t2\n\tB\nz", "w:a op:<< w:A body:1\n op:<<- w:B body:2\n op:; w:c op:; w:z@2 $@2"},
        {"a <<A b <<B c <<C\n1\nA\n2\nB\n3\nC",
            "w:a op:<< w:A body:1\n w:b op:<< w:B body:2\n w:c op:<< w:C body:3\n op:; $@2"},
        {"cat <<'EOF'\n$x\nEOF", "w:cat op:<< w:'EOF' body:$x\n op:; $@2"},
        {"cat <<\"E\"O\\F\nx\nEOF", "w:cat op:<< w:\"E\"O\\F body:x\n op:; $@2"},
        // No newline after the operator: bodies are read only at a newline.
        {"cat <<EOF", "w:cat op:<< w:EOF $"},
        {"cat <<EOF\n", "w:cat op:<< w:EOF body:\n op:; $@2"},
        {"cat <<EOF\nx\n", "w:cat op:<< w:EOF body:x\n\n op:; $@2"},
        {"cat <<EOF\nrest", "w:cat op:<< w:EOF body:rest\n op:; $@2"},
        {"cat <<EOF\r\nhi\r\nEOF\r\nls", "w:cat op:<< w:EOF body:hi\n op:; w:ls@2 $@2"},
        // A "<<" without a word on its line takes the next word, on a later line.
        {"cat <<\nEND\nx\nEND\ny", "w:cat op:<< op:; w:END@2 body:x\n@2 op:;@2 w:y@3 $@3"},
        {"a <<E \"q\nq\"\nbody\nE\nb", "w:a op:<< w:E body:body\n w:\"q\nq\" op:; w:b@2 $@2"},
    };
    for (const LexCase& c : cases)
        EXPECT_EQ(lexed(c.text), c.tokens) << "text: " << c.text;
}

TEST(QvShellLex, UnterminatedFormsFailWithTheirMessage)
{
    const char* const single = "unexpected EOF while looking for matching `''";
    const char* const paren = "unexpected EOF while looking for matching `)'";
    const char* const backquote = "unexpected EOF while looking for matching ``'";
    const char* const dquote = "unexpected EOF while looking for matching `\"'";
    const char* const brace = "unexpected EOF while looking for matching `}'";
    // The message names the innermost form still open. In "${x:-"} the quote after :- opens a
    // string that swallows the brace, so the double quote is reported; one more quote closes that
    // string and leaves the brace missing. $(echo case) stays open because case makes the scan
    // wait for esac.
    const struct
    {
        const char* text;
        const char* message;
    } cases[] = {
        {"echo 'abc", single},
        {"echo $'a\\'", single},
        {"echo $(date", paren},
        {"echo $((1+2)", paren},
        {"echo $(echo case)", paren},
        {"ls !(a|b", paren},
        {"ls +(a\\)", paren},
        {"echo `date", backquote},
        {"echo \"a `date\"", backquote},
        {"echo \"abc", dquote},
        {"echo \"a\\", dquote},
        {"echo ${x", brace},
        {"echo \"${x:-\"}\"", brace},
        {"echo \"${x:-\"}", dquote},
        {"echo ${x:-'}", single},
        {"echo ${x:-$(a}", paren},
    };
    for (const auto& c : cases) {
        // The old text must be replaced, and a failure returns no tokens, not even those before
        // the open form.
        std::string error = "stale";
        EXPECT_TRUE(qvsh::lex(c.text, error).empty()) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
    }
    // Nested `${ }` and quotes stop at a bound instead of recursing without end.
    std::string nested = "x";
    // Each round adds one more pair of quotes and braces, so 65 rounds go past the limit of 64 in
    // the message.
    for (int i = 0; i < 65; ++i)
        nested = "\"${u:-" + nested + "}\"";
    std::string error;
    EXPECT_TRUE(qvsh::lex("echo " + nested, error).empty());
    EXPECT_EQ(error, "syntax error: 嵌套层数超过上限 64");
    // Success leaves the error as it was, so a caller that judges by it must start with an empty
    // string.
    std::string kept = "kept";
    EXPECT_FALSE(qvsh::lex("echo fine", kept).empty());
    EXPECT_EQ(kept, "kept");
}

TEST(QvShellLex, DollarParenFindsTheMatchingParenthesis)
{
    // pos is the index of the dollar sign and end is one past the matching parenthesis: in "x $(a
    // (b) c) y" the form starts at 2, its last parenthesis is at 11, and end is 12. Quotes,
    // escapes, comments, here-document bodies and case patterns hide parentheses from the count.
    // "$(cat <<E x)" still closes, since without a newline no body begins, and inside $(( )) the
    // << is a shift.
    const struct
    {
        const char* text;
        size_t pos;
        size_t end; // npos: unterminated
        const char* inner;
    } cases[] = {
        {"$(a)", 0, 4, "a"},
        {"x $(a (b) c) y", 2, 12, "a (b) c"},
        {"$(a ')' \")\" \\) b)", 0, 17, "a ')' \")\" \\) b"},
        {"$(a # ) comment\n)", 0, 17, "a # ) comment\n"},
        {"$(a#)", 0, 5, "a#"},
        {"$(case x in a) b;; esac)", 0, 24, "case x in a) b;; esac"},
        {"$(case x in a) $(echo (y)) ;; esac)", 0, 35, "case x in a) $(echo (y)) ;; esac"},
        {"$(cat <<E\n)\nE\n)", 0, 15, "cat <<E\n)\nE\n"},
        {"$(cat <<-E\n)\n\tE\n)", 0, 17, "cat <<-E\n)\n\tE\n"},
        {"$(cat <<E x)", 0, 12, "cat <<E x"},
        {"$(a <<<b)", 0, 9, "a <<<b"},
        {"$((1<<4))", 0, 9, "(1<<4)"},
        {"x $(( (1<<2) + 1 )) y", 2, 19, "( (1<<2) + 1 )"},
        {"$((a) <<E\n)\nE\n)", 0, 15, "(a) <<E\n)\nE\n"},
        {"$(cat <<< hi)", 0, 13, "cat <<< hi"},
        {"$(echo case)", 0, std::string::npos, ""},
        {"$(cat <<E\n)", 0, std::string::npos, ""},
        {"$(a 'b)", 0, std::string::npos, ""},
        {"$(a \\", 0, std::string::npos, ""},
        {"$(a # c", 0, std::string::npos, ""},
        {"(a)", 0, std::string::npos, ""},
    };
    for (const auto& c : cases) {
        std::string inner = "unchanged";
        EXPECT_EQ(qvsh::consumeDollarParen(c.text, c.pos, inner), c.end) << c.text;
        EXPECT_EQ(inner, c.end == std::string::npos ? "unchanged" : c.inner) << c.text;
    }
    EXPECT_EQ(lexed("echo $((1<<4)) x"), "w:echo w:$((1<<4)) w:x $");
}

// Substitutions nested inside case patterns are scanned without recursion.
TEST(QvShellLex, DeeplyNestedSubstitutionsInCasePatternsDoNotExhaustTheStack)
{
    // A scan that called itself once per level would go 50000 calls deep here. The opening halves
    // alone must give npos; with the closing halves added, the end is the size of the text.
    const int levels = 50000;
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += "$(case ";
    std::string inner;
    EXPECT_EQ(qvsh::consumeDollarParen(text, 0, inner), std::string::npos);
    for (int i = 0; i < levels; ++i)
        text += " esac)";
    EXPECT_EQ(qvsh::consumeDollarParen(text, 0, inner), text.size());
    std::string error;
    EXPECT_EQ(qvsh::lex("echo " + text, error).size(), 3u);
    EXPECT_EQ(error, "");
}

TEST(QvShellLex, WordHelpers)
{
    // The result is the index of the closing parenthesis itself, unlike consumeDollarParen, which
    // returns the index after it.
    EXPECT_EQ(qvsh::findArithClose("((a)+(b))x", 0), 8u);
    EXPECT_EQ(qvsh::findArithClose("((a)", 0), std::string::npos);
    EXPECT_EQ(qvsh::findArithClose(")(", 0), std::string::npos);

    // Quoted and bare pieces join into one string. A quote without a partner is dropped, and a
    // backslash at the end stays, having nothing to escape.
    EXPECT_EQ(qvsh::unquoteWord("'a b'\"c\"\\$d"), "a bc$d");
    EXPECT_EQ(qvsh::unquoteWord("it's"), "its");
    EXPECT_EQ(qvsh::unquoteWord("'\\x'"), "x");
    EXPECT_EQ(qvsh::unquoteWord("a\\"), "a\\");

    // The accepted shape is a name, an optional subscript, an optional + and then =. Brackets are
    // matched in pairs, so a[b[1]]+=y passes, while a[1]x=1 fails on the x behind the subscript.
    for (const char* yes : {"a=", "A_1=x", "_=1", "a+=1", "a[1]=x", "a[b[1]]+=y", "a[]=1"})
        EXPECT_TRUE(qvsh::isAssignmentWord(yes)) << yes;
    for (const char* no : {"", "a", "1a=x", "=a", "a-b=1", "a+b=1", "a[1]", "a[1]x=1", "a[1=2", "-a=1"})
        EXPECT_FALSE(qvsh::isAssignmentWord(no)) << no;

    // A keyword needs a boundary on both sides: the parentheses in "(case)" will do, the x in
    // "xcase" and the underscore in "case_" will not.
    EXPECT_TRUE(qvsh::isKeywordAt("x case y", 2, "case"));
    EXPECT_TRUE(qvsh::isKeywordAt("(case)", 1, "case"));
    EXPECT_FALSE(qvsh::isKeywordAt("xcase", 1, "case"));
    EXPECT_FALSE(qvsh::isKeywordAt("case_", 0, "case"));
    EXPECT_FALSE(qvsh::isKeywordAt("cas", 0, "case"));

    // A newline starts an operator because it ends a command; a carriage return is a blank, which
    // lets CRLF texts lex like LF ones.
    EXPECT_TRUE(qvsh::isSpaceChar('\r'));
    EXPECT_FALSE(qvsh::isSpaceChar('\n'));
    EXPECT_TRUE(qvsh::isOpStart('\n'));
    EXPECT_FALSE(qvsh::isOpStart('#'));
    EXPECT_FALSE(qvsh::isNameStart('1'));
    EXPECT_TRUE(qvsh::isNameChar('1'));
    EXPECT_FALSE(qvsh::isNameChar('\xc3'));
}

} // namespace
