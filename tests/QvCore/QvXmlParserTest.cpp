/*
 * Checks the XML tree parser, the incremental stream reader and the writer against fixed
 * expectations and against each other. Accept-or-reject verdicts are compared with the external
 * xmllint tool, which has to be installed. The tree parser then serves as reference for the stream
 * reader: both results are flattened into the same short notation and compared for several ways of
 * cutting the input. Written documents are parsed again to show that content and layout survive.
 * Tests share no documents, so they can run in any order.
 */
#include "QvCore/QvDom.h"
#include "QvCore/QvXmlStreamReader.h"

#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct ParseFailure
{
    std::string message;
    int line = 0;
    int column = 0;
};

// Parses text that must be rejected and returns what was reported. If the parse succeeds, the test
// is marked as failed but goes on, and the caller's comparisons run on whatever the fields then
// hold.
ParseFailure failureOf(const std::string& text)
{
    QvDomDocument doc;
    ParseFailure f;
    EXPECT_FALSE(doc.setContent(text, &f.message, &f.line, &f.column)) << text;
    return f;
}

// nested(2) gives "<e><e></e></e>": 3 bytes for an opening tag and 4 for a closing one.
std::string nested(int depth)
{
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "<e>";
    for (int i = 0; i < depth; ++i)
        s += "</e>";
    return s;
}

// A file that cannot be saved or a tool that cannot be started also gives false, so without
// xmllint well-formed input looks rejected.
bool xmllintAccepts(const std::string& text)
{
    QvTestTempDir dir;
    return dir.save("doc.xml", text) && dir.shell("xmllint --noout doc.xml >/dev/null 2>&1") == 0;
}

} // namespace

TEST(QvXmlParser, EmptyDocuments)
{
    // Input without a root element is accepted and leaves the document empty; it is not an error.
    for (const char* text : {"", "  \n\t ", "<?xml version=\"1.0\"?>", "<!-- c --><?pi x?>"}) {
        QvDomDocument doc;
        EXPECT_TRUE(doc.setContent(text)) << text;
        EXPECT_TRUE(doc.isEmpty());
    }
    QvDomDocument doc;
    // The cast selects the character pointer overload; null counts as empty text.
    EXPECT_TRUE(doc.setContent(static_cast<const char*>(nullptr)));
}

TEST(QvXmlParser, WhitespaceAndText)
{
    QvDomDocument doc;
    ASSERT_TRUE(doc.setContent("<a>  hello  <b/>  </a>"));
    QvDomElement a = doc.documentElement();
    // The blanks before "hello" are dropped and those behind it stay. The run after <b/> is
    // nothing but blanks and makes no node, which leaves two children.
    ASSERT_EQ(a.childNodes().count(), 2);
    EXPECT_EQ(a.firstChild().nodeValue(), "hello  ");
    EXPECT_EQ(a.lastChild().nodeName(), "b");

    // Known references decode, so the first four give "<AB&". The unknown "&bogus;" stays as
    // written, "&#0;" vanishes, and a lone "&" is plain text.
    ASSERT_TRUE(doc.setContent("<a>&lt;&#65;&#x42;&amp;&bogus;&#0; & x</a>"));
    EXPECT_EQ(doc.documentElement().text(), "<AB&&bogus; & x");
    ASSERT_TRUE(doc.setContent("<a v='&#x4e2d;&#128512;&quot;'>&apos;</a>"));
    EXPECT_EQ(doc.documentElement().attribute("v"), "\xe4\xb8\xad\xf0\x9f\x98\x80\"");
    EXPECT_EQ(doc.documentElement().text(), "'");

    // Attributes may follow each other without a blank. The writer puts double quotes around both
    // values and keeps the CDATA section as such, with its "<" unescaped.
    ASSERT_TRUE(doc.setContent("<a x='1'y=\"2\"><![CDATA[a<b]]></a>"));
    EXPECT_EQ(doc.documentElement().attribute("y"), "2");
    EXPECT_TRUE(doc.documentElement().firstChild().isCDATASection());
    EXPECT_EQ(doc.documentElement().firstChild().nodeValue(), "a<b");
    EXPECT_EQ(doc.documentElement().toString(0), "<a x=\"1\" y=\"2\"><![CDATA[a<b]]></a>");
}

// Office text elements keep their text exactly; other content drops the blanks that open a run.
TEST(QvXmlParser, TextElementsKeepTheirBlanks)
{
    // The expected values are those of the child nodes in order, comments left out; an element
    // contributes "". So "<t> a <b/> </t>" gives " a ", "" and " ". Blanks survive in t and w:t
    // and under xml:space='preserve', but not in tt, whose name merely ends in t.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"<w:t> lead</w:t>", {" lead"}},
        {"<w:t> </w:t>", {" "}},
        {"<t>\tx \n</t>", {"\tx \n"}},
        {"<t>  </t>", {"  "}},
        {"<p xml:space='preserve'> a<!-- c --> b </p>", {" a", " b "}},
        {"<t> a <b/> </t>", {" a ", "", " "}},
        {"<p xml:space='default'> a</p>", {"a"}},
        {"<w:r> <w:t>x</w:t> </w:r>", {""}},
        {"<tt> x</tt>", {"x"}},
    };
    for (const auto& [text, expected] : cases) {
        QvDomDocument doc;
        ASSERT_TRUE(doc.setContent(text)) << text;
        std::vector<std::string> values;
        for (QvDomNode n = doc.documentElement().firstChild(); !n.isNull(); n = n.nextSibling())
            if (!n.isComment())
                values.push_back(n.nodeValue());
        EXPECT_EQ(values, expected) << text;
    }
}

// Megabytes of "&" without a ";" behind them stay as written, next to references that decode.
TEST(QvXmlParser, AmpersandsWithoutASemicolonStayAsWritten)
{
    // 8 << 20 is 8,388,608 characters. Searching for a ";" anew from each "&" would take tens of
    // trillions of steps, so the test finishes in reasonable time only if the decoder remembers
    // that none follows.
    const std::string amps(8 << 20, '&');
    struct Case
    {
        std::string raw, decoded;
    };
    // In the last case "&quot;" and "&amp;" decode. The next "&" then runs to the ";" behind "gt",
    // which makes "&&gt;" one unknown reference that stays as written.
    const Case cases[] = {
        {amps, amps},
        {"&lt;&#65;" + amps + " end", "<A" + amps + " end"},
        // The first "&" reaches the only ";": everything up to it is one unknown reference.
        {amps + "&amp;", amps + "&amp;"},
        {"&quot;x&amp;&&gt;y & z", "\"x&&&gt;y & z"},
    };
    for (const Case& c : cases) {
        QvDomDocument doc;
        ASSERT_TRUE(doc.setContent("<r a='" + c.raw + "'>" + c.raw + "</r>"));
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings, megabytes long,
        // on failure.
        EXPECT_TRUE(doc.documentElement().text() == c.decoded) << c.decoded.substr(0, 40);
        EXPECT_TRUE(doc.documentElement().attribute("a") == c.decoded) << c.decoded.substr(0, 40);
    }
}

TEST(QvXmlParser, DocumentType)
{
    QvDomDocument doc;
    ASSERT_TRUE(doc.setContent("<!DOCTYPE html PUBLIC \"p\" 's'><html/>"));
    EXPECT_EQ(doc.doctype().name(), "html");
    EXPECT_EQ(doc.doctype().publicId(), "p");
    EXPECT_EQ(doc.doctype().systemId(), "s");
    // SYSTEM is followed by a single identifier, which is the system id; the public id stays
    // empty.
    ASSERT_TRUE(doc.setContent("<!DOCTYPE r SYSTEM \"s\"><r/>"));
    EXPECT_EQ(doc.doctype().publicId(), "");
    EXPECT_EQ(doc.doctype().systemId(), "s");
    ASSERT_TRUE(doc.setContent("<!DOCTYPE r [<!ENTITY e \"v\">]><r>&e;</r>"));
    EXPECT_EQ(doc.doctype().systemId(), "v");
    EXPECT_EQ(doc.documentElement().text(), "&e;");
    EXPECT_EQ(doc.doctype().toString(0), "<!DOCTYPE r SYSTEM \"v\">");
}

TEST(QvXmlParser, ErrorsCarryLineAndColumn)
{
    struct Case
    {
        const char* text;
        const char* message;
        int line;
        int column;
    } cases[] = {
        {"<a x=1/>", "属性 x 值须用引号包围", 1, 6},
        {"<a></b>", "结束标签 </b> 与开始标签 <a> 不匹配", 1, 7},
        {"<a></>", "结束标签 </> 与开始标签 <a> 不匹配", 1, 6},
        {"<a>", "元素 a 未闭合", 1, 4},
        {"<a", "元素 a 未闭合", 1, 3},
        {"<a ", "元素 a 属性解析错误", 1, 4},
        {"<a /x>", "元素 a 属性解析错误", 1, 4},
        {"<a x>", "属性 x 缺少 '='", 1, 5},
        {"<a x='1>", "属性 x 值未闭合", 1, 9},
        {"<a></a x>", "结束标签 a 格式错误", 1, 8},
        {"<a/><b/>", "文档存在多个根元素", 1, 5},
        {"<a/>x", "文档尾部存在非法内容", 1, 5},
        {"<a/></a>", "文档尾部存在非法内容", 1, 5},
        {"x<a/>", "XML 声明之前存在非法内容", 1, 1},
        {"\xef\xbb\xbf<a/>", "XML 声明之前存在非法内容", 1, 1},
        {"<!x><a/>", "XML 声明之前存在非法内容", 1, 1},
        {"</a>", "根元素之前出现结束标签", 1, 1},
        {"<a>\n<b>\n<c></a>", "结束标签 </a> 与开始标签 <c> 不匹配", 3, 7},
        {"<?xml version='1.0'", "XML 声明未闭合", 1, 6},
        {"<a><!-- x", "注释未闭合", 1, 8},
        {"<a><?p x", "处理指令未闭合", 1, 9},
        {"<a><![CDATA[x", "CDATA 未闭合", 1, 13},
        {"<a><![", "CDATA 未闭合", 1, 7},
        {"<1/>", "非法的元素 / 属性名", 1, 2},
    };
    for (const auto& c : cases) {
        ParseFailure f = failureOf(c.text);
        // The message repeats the position in its own text, so it must agree with the separate
        // line and column values.
        EXPECT_EQ(f.message,
            std::string(c.message) + " (行 " + std::to_string(c.line) + ", 列 " + std::to_string(c.column) + ")")
            << c.text;
        EXPECT_EQ(f.line, c.line) << c.text;
        EXPECT_EQ(f.column, c.column) << c.text;
    }
}

TEST(QvXmlParser, FailedParseKeepsTheTree)
{
    QvDomDocument doc;
    ASSERT_TRUE(doc.setContent("<kept/>"));
    // The copy has to keep the old tree after doc is parsed anew, so setContent() must install a
    // new tree instead of clearing the one the copy may share.
    QvDomDocument copy = doc;
    EXPECT_FALSE(doc.setContent("<broken>"));
    EXPECT_EQ(doc.documentElement().tagName(), "kept");
    ASSERT_TRUE(doc.setContent("<fresh/>"));
    EXPECT_EQ(copy.documentElement().tagName(), "kept");
}

TEST(QvXmlParser, NestingLimit)
{
    QvDomDocument doc;
    EXPECT_TRUE(doc.setContent(nested(257)));
    EXPECT_TRUE(doc.setContent(nested(512)));
    ParseFailure f = failureOf(nested(513));
    EXPECT_NE(f.message.find("512"), std::string::npos) << f.message;
    // The error points at the start of the 513th opening tag, behind 512 tags of 3 bytes: column
    // 1537.
    EXPECT_EQ(f.column, 512 * 3 + 1);
}

TEST(QvXmlParser, WellFormednessAgreesWithXmllint)
{
    // Leniencies of ours are left out: undeclared entities, "--" in comments,
    // unexamined keywords of DOCTYPE and CDATA, unchecked name bytes.
    const char* corpus[] = {
        "<a/>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a='1' b=\"2\"><c>t</c><!-- x --><?pi d?></r>",
        "<r><![CDATA[<not a tag>]]></r>",
        "<!DOCTYPE r SYSTEM \"r.dtd\"><r/>",
        "<r>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;</r>",
        "<w:doc xmlns:w=\"urn:x\"><w:p w:val=\"1\"/></w:doc>",
        "<r>\xe4\xb8\xad\xe6\x96\x87</r>",
        "<a></b>",
        "<a>",
        "<a x=1/>",
        "<a x></a>",
        "<a/><b/>",
        "<a/>x",
        "x<a/>",
        "</a>",
        "<a><b></a></b>",
        "<a x='1></a>",
        "<a><!-- open</a>",
        "<a><![CDATA[open</a>",
        "<a><?pi open</a>",
        "<1a/>",
        "<a></a  >",
        "<a></a x>",
    };
    // The two verdicts must match, so a document that both reject counts as agreement. The corpus
    // needs entries of both kinds, or a parser with one fixed answer could pass.
    for (const char* text : corpus) {
        QvDomDocument doc;
        EXPECT_EQ(doc.setContent(text), xmllintAccepts(text)) << text;
    }
}

// The stream reader beside the tree parser as its oracle: each document, fed whole, byte by byte
// and in pieces of other sizes, is accepted exactly when QvDomDocument::setContent accepts it and
// gives the same elements, attributes, text runs and CDATA sections.
namespace {

// "<name a='v'>", "'text'", "[cdata]", "</>": what both readers must agree on.
void treeText(const QvDomNodeDataPtr& node, std::string& out)
{
    // Walks the tree depth first and writes the children, not the node passed in. Comments and
    // processing instructions match no branch and leave no trace, because the stream reader has no
    // token for them. They still separate text: "a<!-- c --> b" gives two quoted runs.
    for (const QvDomNodeDataPtr& child : node->children) {
        if (child->kind == QvDomKind::Element) {
            out += "<" + child->name;
            for (const QvDomNodeDataPtr& attr : child->attributes)
                out += " " + attr->name + "='" + attr->value + "'";
            out += ">";
            treeText(child, out);
            out += "</>";
        } else if (child->kind == QvDomKind::Text) {
            out += "'" + child->value + "'";
        } else if (child->kind == QvDomKind::CDATASection) {
            out += "[" + child->value + "]";
        }
    }
}

struct Streamed
{
    bool ok = false;
    std::string tree;
    std::string error;
};

// Feeds the text in pieces and reads tokens after each until the reader wants more, building the
// notation of treeText(). The piece size must not be 0, or the loop would not advance.
Streamed stream(const std::string& text, size_t piece)
{
    Streamed s;
    QvXmlStreamReader reader;
    std::vector<std::string> open;
    bool ended = false;
    // Gives false once the reader reports an error. True means either that more data is needed or
    // that the document has ended, and the flag tells these apart.
    const auto drain = [&] {
        for (;;) {
            switch (reader.readNext()) {
            case QvXmlStreamReader::NeedData: return true;
            case QvXmlStreamReader::EndDocument: ended = true; return true;
            case QvXmlStreamReader::Invalid: s.error = reader.errorString(); return false;
            case QvXmlStreamReader::StartElement:
                s.tree += "<" + reader.name();
                for (const auto& [name, value] : reader.attributes())
                    s.tree += " " + name + "='" + value + "'";
                s.tree += ">";
                open.push_back(reader.name());
                // The depth already includes the element just opened, and at its end tag it no
                // longer does. The vector of open names mirrors this.
                EXPECT_EQ(reader.depth(), static_cast<int>(open.size()));
                break;
            case QvXmlStreamReader::EndElement:
                EXPECT_EQ(reader.name(), open.back());
                open.pop_back();
                EXPECT_EQ(reader.depth(), static_cast<int>(open.size()));
                s.tree += "</>";
                break;
            case QvXmlStreamReader::Characters:
                // An empty text run must not be reported. An empty CDATA section may be, since the
                // tree keeps a node for it, so the case below has no such check.
                EXPECT_FALSE(reader.text().empty());
                s.tree += "'" + reader.text() + "'";
                break;
            case QvXmlStreamReader::CData: s.tree += "[" + reader.text() + "]"; break;
            }
        }
    };
    for (size_t at = 0; at < text.size(); at += piece) {
        reader.addData(text.data() + at, std::min(piece, text.size() - at));
        if (!drain())
            return s;
        // After the root, a comment or illegal content may still follow, so the end must not be
        // reported before finish().
        EXPECT_FALSE(ended) << "ended before the last piece";
    }
    reader.finish();
    // Once finish() has been called, a further request for data leaves ended unset and counts as
    // failure.
    s.ok = drain() && ended;
    // The final state must hold: reading on gives the same token again.
    EXPECT_EQ(reader.readNext(), s.ok ? QvXmlStreamReader::EndDocument : QvXmlStreamReader::Invalid);
    return s;
}

// Builds a worksheet-like document of about 130 bytes per row. Text that must keep its blanks, a
// reference, comments and blank-only line ends between rows meet in one input far longer than the
// largest fixed piece.
std::string sheet(int rows)
{
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet><sheetData>";
    for (int i = 1; i <= rows; ++i)
        s += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) + "\" t=\"s\"><v>" + std::to_string(i)
            + "</v></c><c r=\"B" + std::to_string(i) + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> a &amp; b"
            + "</t></is></c><!-- n --></row>\n";
    return s + "</sheetData></worksheet>\n";
}

} // namespace

TEST(QvXmlStreamReader, AgreesWithTheTreeParserInEveryPieceSize)
{
    std::vector<std::string> corpus = {
        "",
        "  \n\t ",
        "<?xml version=\"1.0\"?>",
        "<!-- c --><?pi x?>",
        "<a/>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a='1' b=\"2\"><c>t</c><!-- x --><?pi d?></r>",
        "<r><![CDATA[<not a tag>]]><![CDATA[]]></r>",
        "<!DOCTYPE r SYSTEM \"r.dtd\"><r/>",
        "<!DOCTYPE r [<!ENTITY e \"v>\">]><r>&e;</r>",
        "<!DOCTYPE r",
        "<!DOCTYPE >",
        "<r>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#0;&unknown; & x</r>",
        "<w:doc xmlns:w=\"urn:x\"><w:p w:val=\"1\"/></w:doc>",
        "<r>\xe4\xb8\xad\xe6\x96\x87</r>",
        "<a>  hello  <b/>  </a>",
        "<w:t> lead</w:t>",
        "<t>\tx \n</t>",
        "<p xml:space='preserve'> a<!-- c --> b </p>",
        "<t> a <b/> </t>",
        "<p xml:space='default'> a</p>",
        "<w:r> <w:t>x</w:t> </w:r>",
        "<x:t> kept? </x:t>",
        "<a b=\"x>'y\" c='\"&gt;'\n\td = 'v'/>",
        "<a b='1'c='2'></a >",
        "<a></a\t>",
        "<a/ >",
        "<a />",
        "<a/><!-- after --><?end?>  ",
        "<a/><!-- open",
        "<?xml?><a/>",
        "<?"
        "?><a/>",
        "<a><?"
        "?></a>",
        "<a></b>",
        "<a></>",
        "<a>",
        "<a",
        "<a ",
        "<a /x>",
        "<a x>",
        "<a x=1/>",
        "<a x='1>",
        "<a></a x>",
        "<a/><b/>",
        "<a/>x",
        "<a/></a>",
        "x<a/>",
        "\xef\xbb\xbf<a/>",
        "<!x><a/>",
        "</a>",
        "<a>\n<b>\n<c></a>",
        "<?xml version='1.0'",
        "<a><!-- x",
        "<a><?p x",
        "<a><![CDATA[x",
        "<a><![",
        "<a><![CD",
        "<1/>",
        "<>",
        "<a><b></a></b>",
        "<a>text",
        nested(512),
        nested(513),
        sheet(3000),
    };
    for (const std::string& text : corpus) {
        QvDomDocument doc;
        const bool accepted = doc.setContent(text);
        std::string expected;
        if (accepted)
            treeText(doc.record(), expected);
        // One more than the length passes the text whole and stays above 0 for the empty document.
        // Single bytes cut through markup, names and multi-byte characters alike.
        for (size_t piece : {text.size() + 1, size_t(1), size_t(7), size_t(4096)}) {
            // Keeps the long sheet from being fed byte by byte. nested(512) has 512 * 7 = 3584
            // bytes and still is.
            if (piece == 1 && text.size() > 10000)
                piece = 1000;
            const Streamed s = stream(text, piece);
            const std::string shown = text.substr(0, 60) + " / pieces of " + std::to_string(piece);
            ASSERT_EQ(s.ok, accepted) << shown << ": " << s.error;
            // A stream has handed out what came before an error; only whole documents compare.
            if (accepted) {
                EXPECT_EQ(s.tree, expected) << shown;
            }
            // An error text must be present exactly when the document is rejected, so a stream
            // that just stops without naming a reason fails here.
            EXPECT_EQ(s.error.empty(), accepted) << shown;
        }
    }
}

TEST(QvXmlStreamReader, NestingLimitIsNamed)
{
    // 64 is not a multiple of the 3-byte tag, so tags are cut at piece borders on the way to the
    // limit.
    const Streamed s = stream(nested(513), 64);
    EXPECT_FALSE(s.ok);
    EXPECT_NE(s.error.find("512"), std::string::npos) << s.error;
}

TEST(QvXmlWriter, Layout)
{
    QvDomDocument doc;
    QvDomElement r = doc.createElement("r");
    r.setAttribute("a", "x\"y");
    QvDomElement c = doc.createElement("c");
    c.setText("t");
    r.appendChild(c);
    r.appendChild(doc.createTextNode("u"));
    // An element holding nothing but text stays on one line, while text beside other children gets
    // a line of its own. Indent 0 adds no blanks or line breaks.
    EXPECT_EQ(r.toString(2), "<r a=\"x&quot;y\">\n  <c>t</c>\n  u\n</r>\n");
    EXPECT_EQ(r.toString(0), "<r a=\"x&quot;y\"><c>t</c>u</r>");

    EXPECT_EQ(doc.createElement("e").toString(0), "<e/>");
    EXPECT_EQ(doc.createTextNode("a<b&c>d").toString(0), "a&lt;b&amp;c&gt;d");
    // The apostrophe stays as it is in text, but is escaped in an attribute value below.
    EXPECT_EQ(doc.createTextNode("it's").toString(0), "it's");
    QvDomElement q = doc.createElement("q");
    q.setAttribute("v", "it's");
    EXPECT_EQ(q.toString(0), "<q v=\"it&apos;s\"/>");

    doc.appendChild(doc.createComment("c"));
    doc.appendChild(r);
    EXPECT_EQ(doc.toString(4), "    <!--c-->\n<r a=\"x&quot;y\">\n    <c>t</c>\n    u\n</r>\n");
    EXPECT_EQ(doc.createProcessingInstruction("t", "").toString(0), "<?t?>");
    EXPECT_EQ(doc.createAttribute("a").toString(0), "");
}

TEST(QvXmlWriter, EveryWrittenDocumentParsesAgain)
{
    QvDomDocument doc;
    QvDomElement r = doc.createElement("r");
    doc.appendChild(r);
    r.setAttribute("v", "<&>\"'\n");
    // The values hold the very sequences that would close their own markup: "]]>" in CDATA, "--"
    // and a final "-" in a comment, "?>" in a processing instruction. Written literally, they
    // would break the document.
    r.appendChild(doc.createCDATASection("a]]>b]]>"));
    r.appendChild(doc.createComment("x--y-"));
    r.appendChild(doc.createProcessingInstruction("p", "a?>b"));
    QvDomElement inner = doc.createElement("i");
    inner.setText("1 < 2 && 3 > 2");
    r.appendChild(inner);

    for (int indent : {0, 2}) {
        std::string text = doc.toString(indent);
        EXPECT_TRUE(xmllintAccepts(text)) << text;
        QvDomDocument back;
        ASSERT_TRUE(back.setContent(text)) << text;
        QvDomElement br = back.documentElement();
        EXPECT_EQ(br.attribute("v"), "<&>\"'\n");
        // text() joins the split CDATA sections and the inner element's text, and skips the
        // comment and the instruction. With indent 2 the blanks added by the writer must vanish
        // again when parsed.
        EXPECT_EQ(br.text(), "a]]>b]]>1 < 2 && 3 > 2");
        // Split CDATA sections come back as separate nodes: compare where layout cannot differ,
        // and otherwise demand that a second round changes nothing.
        if (indent == 0) {
            EXPECT_EQ(br.toString(0), r.toString(0));
        }
        QvDomDocument again;
        ASSERT_TRUE(again.setContent(back.toString(indent)));
        EXPECT_EQ(again.toString(indent), back.toString(indent));
    }
}
