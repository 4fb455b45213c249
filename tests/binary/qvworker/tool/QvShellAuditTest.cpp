/*
 * Compares what qvsh::auditParse lists for a shell text, or why it refuses one, with tables of
 * expected results. For texts that must be accepted, audited() parses and renderAudit() flattens
 * the AuditLine into one string, so a whole result compares as a single literal. Tests of refused
 * texts call auditParse directly, since they also check the error and what the line holds after
 * the failure. The last test covers two helpers that classify single words.
 */
#include "binary/qvworker/tool/QvShellParser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pipelines as "(cmd | cmd)"; a command as "[argv,...]" followed by its redirections and flags.
std::string renderAudit(const qvsh::AuditLine& line)
{
    std::string out;
    for (const qvsh::AuditPipeline& pipeline : line.pipelines) {
        out += "(";
        for (size_t i = 0; i < pipeline.commands.size(); ++i) {
            const qvsh::AuditCommand& c = pipeline.commands[i];
            // Commands of one pipeline share the parentheses, while pipelines merely follow each
            // other, so `a | b && c` becomes `([a] | [b])([c])`.
            out += i ? " | [" : "[";
            for (size_t k = 0; k < c.argv.size(); ++k)
                out += (k ? "," : "") + c.argv[k];
            out += "]";
            for (const qvsh::AuditRedirect& r : c.redirects) {
                out += " " + r.op + r.target;
                // An fd of -1 is not printed: `2>err` gives ` 2>err(fd2)`, but `2>&1` shows only
                // the dup mark.
                if (r.fd != -1)
                    out += "(fd" + std::to_string(r.fd) + ")";
                if (r.dup)
                    out += "(dup)";
                if (r.input)
                    out += "(in)";
            }
            if (c.dynamic)
                out += " dynamic";
            for (size_t k = 0; k < c.unknownTargets.size(); ++k)
                out += (k ? "," : " unknown:") + c.unknownTargets[k];
        }
        out += ")";
    }
    // The flag belongs to the whole line, so `a & b` prints ` &` once, after both pipelines.
    if (line.background)
        out += " &";
    return out;
}

std::string audited(const std::string& text)
{
    qvsh::AuditLine line;
    std::string error;
    EXPECT_TRUE(qvsh::auditParse(text, line, error)) << text << ": " << error;
    return renderAudit(line);
}

TEST(QvShellAudit, ListsEveryCommandArgumentAndRedirection)
{
    // Entries do not always follow the text: `if a; then b; elif c; then d; fi` gives a, c, b, d,
    // conditions before bodies. A redirected compound adds an entry with an empty argv ahead of
    // its body, and a lone assignment also has an empty argv. A compound inside a pipe splits it,
    // so `a | { b; c; } | d` yields four pipelines. Here-documents leave no redirection, and a
    // substitution used as an argument stays text, with backticks rewritten as `$(...)`.
    const struct
    {
        const char* text;
        const char* listing;
    } cases[] = {
        {"", ""},
        {"ls -la | grep x > out.txt", "([ls,-la] | [grep,x] >out.txt)"},
        {"a && b; c", "([a])([b])([c])"},
        {"a | b && c", "([a] | [b])([c])"},
        {"if x; then y; else z; fi", "([x])([y])([z])"},
        {"if a; then b; elif c; then d; fi", "([a])([c])([b])([d])"},
        {"while x; do y; done", "([x])([y])"},
        {"while a; do b; done < in", "([] <in(in))([a])([b])"},
        {"for f in *.txt; do rm $f; done", "([rm,$f] unknown:$f)"},
        {"f() { rm x; }", "([rm,x])"},
        {"f() { a; } 2> log", "([] 2>log(fd2))([a])"},
        {"(( i++ ))", ""},
        {"[[ -f x ]]", ""},
        {"[[ -f x ]] > o", "([] >o)"},
        {"x=1", "([])"},
        {"x=$(rm -rf /) y=(a b)", "([])"},
        {"> out", "([] >out)"},
        {"cat <<EOF\nbody\nEOF", "([cat])"},
        {"{ a; } <<EOF\nx\nEOF", "([a])"},
        {"ls 2>&1", "([ls] 2>&1(dup))"},
        {"ls 2>err 2>>more", "([ls] 2>err(fd2) 2>>more(fd2))"},
        {"cat < in", "([cat] <in(in))"},
        {"sort >&2", "([sort] >&2)"},
        {"sort >&out &>all <&- >&-", "([sort] >&out &>all <&- >&-)"},
        {"cat <<<'hi there'", "([cat] <<<hi there)"},
        {"{ echo a; } > out", "([] >out)([echo,a])"},
        {"a | { b; c; } | d", "([a])([b])([c])([d])"},
        {"a | (b) > o", "([a])([] >o)([b])"},
        {"case $x in a) b;; *) c | d;; esac", "([b])([c] | [d])"},
        {"for ((i=0;i<3;i++)); do a; done", "([a])"},
        {"select x in a; do b; done", "([b])"},
        {"\"a b\" 'c' d\\ e", "([a b,c,d e])"},
        {"$cmd x", "([$cmd,x] dynamic)"},
        {"\"$cmd\" x", "([$cmd,x] dynamic)"},
        {"~/bin/x", "([~/bin/x] dynamic)"},
        {"echo $(date) *", "([echo,$(date),*])"},
        {"echo `rm -rf /`", "([echo,$(rm -rf /)])"},
        {"sleep 1 &", "([sleep,1]) &"},
        {"echo \"a & b\"", "([echo,a & b])"},
        {"a & b", "([a])([b]) &"},
        {"a &> f", "([a] &>f)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(audited(c.text), c.listing) << "text: " << c.text;
}

// Deletion operands and cd targets whose value only the run knows are reported, not judged here.
TEST(QvShellAudit, ReportsDeletionOperandsAndCdTargetsThatCannotBeKnownBeforehand)
{
    // Words are examined after quote removal, so `'?'` is reported like a bare `?`. The program is
    // recognized by its base name whatever the letter case, which covers `/bin/rm` and `RM.EXE`.
    // For cd only the first operand counts, as `cd dir *` shows.
    const struct
    {
        const char* text;
        const char* listing;
    } cases[] = {
        {"rm -rf ~ /tmp/* {a,b} x[12] \"$HOME\"/x '?' -- -$x plain",
            "([rm,-rf,~,/tmp/*,{a,b},x[12],$HOME/x,?,--,-$x,plain] unknown:~,/tmp/*,{a,b},x[12],$HOME/x,?)"},
        {"rm {1..3} {a..c} {x,} a{b,{c,d}}",
            "([rm,{1..3},{a..c},{x,},a{b,{c,d}}] unknown:{1..3},{a..c},{x,},a{b,{c,d}})"},
        {"rm '{x,y}' \\*", "([rm,{x,y},*] unknown:{x,y},*)"},
        {"rm {} {a} a{b}c {..} {a..} x,y", "([rm,{},{a},a{b}c,{..},{a..},x,y])"},
        {"rm `pwd`/x", "([rm,$(pwd)/x] unknown:$(pwd)/x)"},
        {"/bin/rm a*", "([/bin/rm,a*] unknown:a*)"},
        {"RM.EXE {1..3}", "([RM.EXE,{1..3}] unknown:{1..3})"},
        {"rmdir ?; trash ~; trash-put *; rmtrash [a]",
            "([rmdir,?] unknown:?)([trash,~] unknown:~)([trash-put,*] unknown:*)([rmtrash,[a]] unknown:[a])"},
        {"find . -name '*.o' -delete", "([find,.,-name,*.o,-delete])"},
        {"cd ~/x", "([cd,~/x] unknown:~/x)"},
        {"cd {a,b}", "([cd,{a,b}] unknown:{a,b})"},
        {"cd [ab]", "([cd,[ab]] unknown:[ab])"},
        {"cd \"$DIR\" && ls", "([cd,$DIR] unknown:$DIR)([ls])"},
        {"cd dir *", "([cd,dir,*])"},
        {"cd", "([cd])"},
        {"echo ~ * {a,b}", "([echo,~,*,{a,b}])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(audited(c.text), c.listing) << "text: " << c.text;
}

TEST(QvShellAudit, RefusesRedirectionTargetsThatCannotBeKnownBeforehand)
{
    // The target follows this text with its quotes already removed, so `> "$f"` and `> $f` give
    // the same error.
    const char* const refusal = "cannot statically resolve redirection target (contains a variable or wildcard): ";
    const struct
    {
        const char* text;
        const char* target;
        const char* kept; // what stays listed before the refused command
    } cases[] = {
        {"echo hi > $f", "$f", ""},
        {"echo hi > \"$f\"", "$f", ""},
        {"echo hi > '*.log'", "*.log", ""},
        {"echo hi >> ~/log", "~/log", ""},
        {"cat < ?", "?", ""},
        {"a 2> `date`", "$(date)", ""},
        {"a > x[1].txt", "x[1].txt", ""},
        {"a > {a,b}", "{a,b}", ""},
        {"a &> out{1..2}", "out{1..2}", ""},
        {"a >& $fd", "$fd", ""},
        {"cat <<< $x", "$x", ""},
        {"{ a; } > $x", "$x", ""},
        {"f() { a; } > *", "*", ""},
        {"x; a | b > $f | c", "$f", "([x])([a])"},
        {"x; if y; then z > ~; fi; w", "~", "([x])([y])"},
    };
    for (const auto& c : cases) {
        qvsh::AuditLine line;
        std::string error;
        EXPECT_FALSE(qvsh::auditParse(c.text, line, error)) << c.text;
        EXPECT_EQ(error, refusal + std::string(c.target)) << c.text;
        // The refusal at b in `x; a | b > $f | c` drops b and what follows, while x and the
        // earlier pipe member a stay. A redirected compound is refused before its body is listed,
        // so `{ a; } > $x` keeps nothing.
        EXPECT_EQ(renderAudit(line), c.kept) << c.text;
    }
    // The counterpart that must pass: `{a}` has neither comma nor range and so is a plain name.
    EXPECT_EQ(audited("a > {a} 2>&1 > plain"), "([a] >{a} 2>&1(dup) >plain)");
}

TEST(QvShellAudit, LexerAndParserErrorsRefuseTheLine)
{
    const struct
    {
        const char* text;
        const char* error;
        bool background;
    } cases[] = {
        {"echo 'abc", "unexpected EOF while looking for matching `''", false},
        {"if x", "syntax error: unexpected end of file", false},
        {"a & b )", "syntax error near unexpected token `)'", true},
        {"a & &", "syntax error near unexpected token `&'", true},
    };
    for (const auto& c : cases) {
        qvsh::AuditLine line;
        // Stale pipelines and the opposite of the expected flag make the checks pass only if
        // auditParse overwrites both. A syntax error leaves no pipelines, unlike a refused
        // redirection, which keeps the commands before it.
        line.pipelines.resize(3);
        line.background = !c.background;
        std::string error;
        EXPECT_FALSE(qvsh::auditParse(c.text, line, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(line.background, c.background) << c.text;
        EXPECT_TRUE(line.pipelines.empty()) << c.text;
    }
}

TEST(QvShellAudit, ExpansionSyntaxAndProgramKeys)
{
    for (const char* yes : {"$x", "a`b`", "~", "a~b", "*", "?", "[", "a]b[", "{a,b}", "x{1..3}y", "{a..z}", "{-1..1}",
             "{1..9..2}", "{a,}", "{{x,y}}", "}{a,b}"})
        EXPECT_TRUE(qvsh::hasExpansionSyntax(yes)) << yes;
    // A range needs both ends, so `{a..}` is plain text, and in `}a,b{` the braces never form a
    // pair.
    for (const char* no : {"", "plain/path.txt", "{}", "{a}", "{..}", "{a..}", "{ab..c}", "a,b", "}a,b{", "-", "%=+@!"})
        EXPECT_FALSE(qvsh::hasExpansionSyntax(no)) << no;

    // The key is what follows the last slash or backslash, in lower case and with one `.exe`
    // removed: `C:\Tools\Git.EXE` becomes `git`, while `a.exe.exe` keeps its inner `.exe`.
    const struct
    {
        const char* word;
        const char* key;
    } keys[] = {
        {"git", "git"},
        {"/usr/bin/git", "git"},
        {"C:\\Tools\\Git.EXE", "git"},
        {"pip3.exe", "pip3"},
        {"a.exe.exe", "a.exe"},
        {"dir/", ""},
        {"", ""},
    };
    for (const auto& k : keys)
        EXPECT_EQ(qvsh::programKey(k.word), k.key) << k.word;
}

} // namespace
