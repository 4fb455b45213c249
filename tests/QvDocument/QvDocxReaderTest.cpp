// The docx reader on documents written by pandoc and python-docx, and on packages made by hand
// where one part shows a case those tools do not write.
#include "QvDocument/QvDocument.h"
#include "tests/QvDocument/QvDocumentTestSupport.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <sstream>

namespace {

// Bindings for the prefixes the hand-made parts use; writeDocx puts them on the root element of
// the document and styles parts. The attribute values stand in single quotes because the text is
// pasted into a double-quoted Python string.
const char* kNs = "xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main' "
                  "xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships' "
                  "xmlns:a='http://schemas.openxmlformats.org/drawingml/2006/main' "
                  "xmlns:v='urn:schemas-microsoft-com:vml'";

// A package whose document body is `body`, with the given styles and relationships parts.
int writeDocx(const QvTestTempDir& dir, const std::string& name, const std::string& body,
    const std::string& styles = "", const std::string& rels = "", const std::string& more = "")
{
    // The XML becomes Python source inside double quotes, so a double quote or a line feed in
    // body, styles or rels would break the script, and Python would read a backslash as an escape.
    // The dict stays open here so that further parts can be appended; the return statement closes
    // it.
    std::string parts =
        "{'word/document.xml': \"<w:document " + std::string(kNs) + "><w:body>" + body + "</w:body></w:document>\"";
    // An empty argument leaves the part out of the package instead of writing an empty one: h.docx
    // has no relationships part and b.docx no styles part.
    if (!styles.empty())
        parts += ", 'word/styles.xml': \"<w:styles " + std::string(kNs) + ">" + styles + "</w:styles>\"";
    if (!rels.empty())
        parts += ", 'word/_rels/document.xml.rels': \"<Relationships>" + rels + "</Relationships>\"";
    // The extra text is pasted as it stands, so it must begin with a comma and be valid Python
    // dict source. It may call png(), which qvTestWritePackage defines ahead of the dict.
    return qvTestWritePackage(dir, name, parts + more + "}");
}

// Builds one paragraph with a single run. The text is not escaped, which lets the entity test pass
// references such as &xxe; through to the XML. With an empty style the paragraph gets no w:pPr at
// all, so the reader sees a paragraph that names no style.
std::string para(const std::string& text, const std::string& style = "")
{
    std::string p = "<w:p>";
    if (!style.empty())
        p += "<w:pPr><w:pStyle w:val='" + style + "'/></w:pPr>";
    return p + "<w:r><w:t xml:space='preserve'>" + text + "</w:t></w:r></w:p>";
}

TEST(QvDocxReader, ReadsWhatPandocWrites)
{
    QvTestTempDir dir;
    // The picture has to exist before pandoc runs, since pandoc embeds it from the working folder;
    // the file is used again below to compare the bytes.
    ASSERT_EQ(dir.python(std::string(kQvTestPngPython) + "open('red.png', 'wb').write(png(4, 3))"), 0);
    dir.save("in.md",
        "Before the heading.\n\n# 第一章 Intro\n\nBody with a note.[^1]\n\n## Lists\n\n"
        "- one\n- two\n\n1. first\n\n| H1 | H2 |\n|----|----|\n| a\\|x | 中文 |\n\n"
        "![pic](red.png)\n\n中文段落。\n\n[^1]: The footnote text.\n");
    ASSERT_EQ(dir.shell("pandoc in.md -o out.docx"), 0);
    const QvDocResult doc = qvTestReadOk(qvReadDocx, dir / "out.docx");
    EXPECT_EQ(doc.format, "docx");
    // The title comes from the first heading, although a plain paragraph stands before it.
    EXPECT_EQ(doc.title, "第一章 Intro");
    ASSERT_EQ(doc.images.size(), 1u);
    EXPECT_EQ(doc.images[0].ext, "png");
    EXPECT_EQ(doc.images[0].data, qvTestReadBytes(dir / "red.png"));
    // The file name inside word/media is pandoc's choice, so the test pins the folder and builds
    // the expected Markdown from the name it finds.
    const std::string img = doc.images[0].name;
    EXPECT_EQ(img.rfind("word/media/", 0), 0u) << img;
    // Footnotes are not read; list items are plain paragraphs; the caption follows the picture.
    EXPECT_EQ(doc.markdown(),
        "# 第一章 Intro\n\nBefore the heading.\n\n# 第一章 Intro\n\nBody with a note.\n\n## Lists\n\none\n\ntwo\n\n"
        "first\n\n| H1 | H2 |\n| --- | --- |\n| a\\|x | 中文 |\n\n\n!["
            + img + "]()\n\npic\n\n中文段落。\n\n");
    ASSERT_EQ(doc.sections.size(), 1u);
    // Block 0 is the paragraph before the heading, so the heading is block 1. The title line that
    // opens the Markdown is not a block, which is why the same heading text shows up twice there.
    const QvDocBlock& heading = doc.sections[0].blocks[1];
    EXPECT_EQ(heading.style, "Heading1");
    EXPECT_EQ(heading.level, 1);
}

TEST(QvDocxReader, ReadsWhatPythonDocxWrites)
{
    QvTestTempDir dir;
    // Heading level 0 makes python-docx use the Title style. Merging the first two header cells
    // joins their texts in one cell, and the empty paragraph added to cell (1, 2) has to survive
    // between two filled ones.
    ASSERT_EQ(dir.python(std::string(kQvTestPngPython) + R"PY(
import docx
open("red.png", "wb").write(png(2, 2))
d = docx.Document()
d.add_heading("Report 报告", 0)
d.add_heading("第二节", 2)
p = d.add_paragraph("  spaced  ")
d.add_paragraph("bullet", style="List Bullet")
t = d.add_table(rows=3, cols=3)
for r in range(3):
    for c in range(3):
        t.cell(r, c).text = "r%dc%d" % (r, c)
t.cell(0, 0).merge(t.cell(0, 1))
t.cell(1, 2).add_paragraph("")
t.cell(1, 2).add_paragraph("more")
run = d.add_paragraph("with picture ").add_run()
run.add_picture("red.png")
d.add_picture("red.png")
d.save("out.docx")
)PY"),
        0);
    const QvDocResult doc = qvTestReadOk(qvReadDocx, dir / "out.docx");
    // The "Title" style is no heading, so the first heading names the document.
    EXPECT_EQ(doc.title, "第二节");
    const std::vector<QvDocBlock>& b = doc.sections.at(0).blocks;
    // Eight blocks: title paragraph, heading, spaced paragraph, bullet, table, the text "with
    // picture ", and two pictures. A paragraph that holds both text and a picture gives two
    // blocks, the text first.
    ASSERT_EQ(b.size(), 8u);
    EXPECT_EQ(b[0].text, "Report 报告");
    EXPECT_EQ(b[0].level, 0);
    EXPECT_EQ(b[1].level, 2);
    EXPECT_EQ(b[2].text, "  spaced  ");
    // A block carries the style's id, "ListBullet", not the name "List Bullet" that the script
    // passed.
    EXPECT_EQ(b[3].style, "ListBullet");
    ASSERT_EQ(b[4].type, QvDocBlock::Table);
    // The merged cell is one cell of a shorter header row; an empty paragraph adds one line feed.
    EXPECT_EQ(b[4].table.rows,
        (std::vector<std::vector<std::string>>{
            {"r0c0\nr0c1", "r0c2"}, {"r1c0", "r1c1", "r1c2\n\nmore"}, {"r2c0", "r2c1", "r2c2"}}));
    // The inner find gives the first line feed and the outer one the second, so the comparison
    // covers the header row and the separator line. The line feed inside the merged cell has to
    // appear as <br>, or it would end the table row.
    EXPECT_EQ(
        b[4].text.substr(0, b[4].text.find('\n', b[4].text.find('\n') + 1)), "| r0c0<br>r0c1 | r0c2 |\n| --- | --- |");
    EXPECT_EQ(b[5].text, "with picture ");
    // One picture part used twice: one image, two blocks pointing at it.
    ASSERT_EQ(doc.images.size(), 1u);
    for (int i : {6, 7}) {
        EXPECT_EQ(b[i].type, QvDocBlock::Image);
        EXPECT_EQ(b[i].imageIndex, 0);
        EXPECT_EQ(b[i].style, "image");
    }
}

// Splits at any white space, so two texts compare equal when their words agree in order, whatever
// their line breaks and blank lines.
std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Formatting inside sentences splits a paragraph into runs whose blanks sit at their edges or
// alone in a run: every blank is read where python-docx reads it, every word where pandoc does.
TEST(QvDocxReader, RunsKeepTheBlanksBetweenWords)
{
    QvTestTempDir dir;
    dir.save("in.md",
        "Text with **bold** and *italic* inside, then `code` too.\n\n"
        "A line with ***both*** at the end, **bold** start.\n\n**Whole bold** opening.\n");
    ASSERT_EQ(dir.shell("pandoc in.md -o pandoc.docx"), 0);
    // The script writes the second document and then asks both tools about both files, so
    // pandoc.docx must exist already. Runs made of a lone blank or tab are the hard case.
    // Paragraphs with nothing but blanks are left out of the expected list because the reader
    // gives no block for them.
    ASSERT_EQ(dir.python(R"PY(
import docx, json, subprocess
d = docx.Document()
p = d.add_paragraph()
p.add_run("Mixed ")
p.add_run("bold").bold = True
p.add_run(" then normal")
d.add_paragraph().add_run("  lead and trail  ")
p = d.add_paragraph()
for text, italic in [("a", False), (" ", False), ("b", True), ("\t", False), ("c", False), ("\tx\t y ", False)]:
    p.add_run(text).italic = italic
d.add_paragraph().add_run(" ").bold = True
p = d.add_paragraph()
p.add_run("中文").bold = True
p.add_run(" 与 ")
p.add_run("English")
d.save("python.docx")
oracle = {}
for name in ["pandoc.docx", "python.docx"]:
    plain = subprocess.run(["pandoc", "-t", "plain", "--wrap=none", name],
                           check=True, capture_output=True, text=True).stdout
    texts = [q.text for q in docx.Document(name).paragraphs if q.text.strip()]
    oracle[name] = {"plain": plain, "paragraphs": texts}
json.dump(oracle, open("oracle.json", "w"), ensure_ascii=False)
)PY"),
        0);
    Json::Value oracle;
    ASSERT_TRUE(Json::Reader().parse(dir.load("oracle.json"), oracle));
    for (const std::string name : {"pandoc.docx", "python.docx"}) {
        const QvDocResult doc = qvTestReadOk(qvReadDocx, dir / name);
        ASSERT_EQ(doc.sections.size(), 1u) << name;
        std::vector<std::string> texts;
        std::string all;
        for (const QvDocBlock& block : doc.sections[0].blocks) {
            texts.push_back(block.text);
            // The line feed keeps the last word of one block apart from the first word of the
            // next; without it words() would join them.
            all += block.text + "\n";
        }
        std::vector<std::string> expected;
        for (const Json::Value& text : oracle[name]["paragraphs"])
            expected.push_back(text.asString());
        // The two oracles check different things: python-docx's paragraphs must match block by
        // block with their exact blanks, while pandoc's plain text is compared by words, since its
        // layout differs.
        EXPECT_EQ(texts, expected) << name;
        EXPECT_EQ(words(all), words(oracle[name]["plain"].asString())) << name;
    }
}

TEST(QvDocxReader, HeadingLevelsComeFromStylesAndTheirNames)
{
    QvTestTempDir dir;
    // Outline levels count from zero, so value 1 means level 2 and value 9 means level 10. Without
    // an outline level the name decides: " Heading 3 " gives 3 despite its blanks and capital, "标题
    // 2" gives 2, and a bare "标题" or "heading 0" gives 1. The last style has no id, so no
    // paragraph can refer to it.
    const std::string styles =
        "<w:style w:styleId='Out1'><w:name w:val='Anything'/><w:pPr><w:outlineLvl w:val='1'/></w:pPr></w:style>"
        "<w:style w:styleId='Out9'><w:name w:val='x'/><w:pPr><w:outlineLvl w:val='9'/></w:pPr></w:style>"
        "<w:style w:styleId='H3'><w:name w:val=' Heading 3 '/></w:style>"
        "<w:style w:styleId='T'><w:name w:val='Title'/></w:style>"
        "<w:style w:styleId='C2'><w:name w:val='标题 2'/></w:style>"
        "<w:style w:styleId='C'><w:name w:val='标题'/></w:style>"
        "<w:style w:styleId='H0'><w:name w:val='heading 0'/></w:style>"
        "<w:style><w:name w:val='heading 4'/></w:style>";
    // Heading10, heading5 and Normal are not declared in the styles part, so their level can come
    // only from the id itself: 1, 5 and 0. Level 0 marks a paragraph that is no heading.
    const std::vector<std::pair<std::string, int>> cases = {{"Out1", 2}, {"Out9", 10}, {"H3", 3}, {"T", 0}, {"C2", 2},
        {"C", 1}, {"H0", 1}, {"Heading10", 1}, {"heading5", 5}, {"Normal", 0}, {"", 0}};
    std::string body;
    for (const auto& c : cases)
        body += para("p" + c.first, c.first);
    ASSERT_EQ(writeDocx(dir, "h.docx", body, styles), 0);
    const QvDocResult doc = qvTestReadOk(qvReadDocx, dir / "h.docx");
    const std::vector<QvDocBlock>& b = doc.sections.at(0).blocks;
    ASSERT_EQ(b.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(b[i].level, cases[i].second) << cases[i].first;
    // The first heading in body order names the document, even though it has level 2 and headings
    // of level 1 follow.
    EXPECT_EQ(doc.title, "pOut1");
    EXPECT_NE(doc.markdown().find("###### pOut9\n\n"), std::string::npos);
}

TEST(QvDocxReader, BodyContentThatIsReadAndSkipped)
{
    QvTestTempDir dir;
    // Three ways for a picture to lead nowhere are tried in the body: an external target, a target
    // that is not in the package, and rNone, an id that is not declared here. None may cause an
    // error or leave a block.
    const std::string rels = "<Relationship Id='rImg' Target='media/a.png'/>"
                             "<Relationship Id='rExt' Target='http://example.invalid/x.png' TargetMode='External'/>"
                             "<Relationship Id='rGone' Target='media/none.png'/>";
    const std::string body =
        "<w:tbl><w:tr><w:tc><w:p><w:r><w:drawing><a:blip r:embed='rImg'/></w:drawing></w:r></w:p></w:tc></w:tr>"
        "<w:tr/></w:tbl>"
        "<w:p><w:r><w:t xml:space='preserve'> \t </w:t></w:r></w:p>"
        "<w:sdt><w:sdtContent>"
        + para("in block control")
        + "</w:sdtContent></w:sdt>"
          "<w:p><w:sdt><w:sdtContent><w:r><w:t>inline control</w:t></w:r></w:sdtContent></w:sdt>"
          "<w:hyperlink><w:r><w:t>+link</w:t></w:r></w:hyperlink></w:p>"
          "<w:p><w:r><w:drawing><a:blip r:embed='rExt'/><a:blip r:embed='rGone'/><a:blip r:embed='rNone'/></w:drawing>"
          "</w:r></w:p>"
          "<w:p><w:r><w:pict><v:imagedata r:id='rImg'/></w:pict><w:drawing><a:blip "
          "r:link='rImg'/></w:drawing></w:r></w:p>"
          "<w:p><w:r><w:t>box:</w:t></w:r><w:r><w:txbxContent><w:p><w:r><w:t>inside</w:t></w:r></w:p>"
          "</w:txbxContent></w:r></w:p><w:sectPr/>";
    ASSERT_EQ(writeDocx(dir, "b.docx", body, "", rels, ", 'word/media/a.png': png(1, 1)"), 0);
    const QvDocResult doc = qvTestReadOk(qvReadDocx, dir / "b.docx");
    // The picture in the table gives nothing; a row without cells is an empty row; the DrawingML
    // picture comes before the VML one although it stands later.
    ASSERT_EQ(doc.images.size(), 1u);
    EXPECT_EQ(doc.images[0].name, "word/media/a.png");
    // The Markdown shows what is dropped: the table's picture leaves an empty cell, the blank
    // paragraph gives no block, and the paragraph in the block-level control is missing. Inline
    // control and hyperlink text join their paragraph, and the text box's words follow "box:"
    // directly. Both picture elements of one run resolve to the same part, hence two references
    // and one image.
    EXPECT_EQ(doc.markdown(),
        "|  |\n| --- |\n|\n\n\ninline control+link\n\n![word/media/a.png]()\n\n"
        "![word/media/a.png]()\n\nbox:inside\n\n");
    EXPECT_EQ(doc.title, "");
}

TEST(QvDocxReader, EmptyBodiesAndBrokenPackages)
{
    QvTestTempDir dir;
    // Styles and relationships are malformed on purpose: the read must still succeed, because a
    // broken side part counts for less than the main document.
    ASSERT_EQ(writeDocx(dir, "empty.docx", "<w:sectPr/>", "<not xml", "<broken"), 0);
    const QvDocResult empty = qvTestReadOk(qvReadDocx, dir / "empty.docx");
    // A body without content still gives its one section, so callers find a section with no
    // blocks.
    ASSERT_EQ(empty.sections.size(), 1u);
    EXPECT_EQ(empty.sections[0].name, "document");
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.title, "");

    ASSERT_EQ(qvTestWritePackage(dir, "nobody.docx", "{'word/document.xml': '<w:document/>'}"), 0);
    ASSERT_EQ(qvTestWritePackage(dir, "nodoc.docx", "{'x.xml': '<a/>'}"), 0);
    ASSERT_EQ(qvTestWritePackage(dir, "bad.docx", "{'word/document.xml': '<w:document><w:body>'}"), 0);
    dir.save("plain.docx", "not a zip at all");
    // Messages are compared as prefixes because the one for bad.docx goes on with the XML parser's
    // own words.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nobody.docx", "not a docx file: word/document.xml has no <w:body>"},
        {"nodoc.docx", "not a docx file: missing zip entry: word/document.xml"},
        {"bad.docx", "not a docx file: parse word/document.xml failed: "},
    };
    for (const auto& [name, message] : cases) {
        QvResult<QvDocResult> r = qvReadDocx(dir / name);
        ASSERT_TRUE(r.isError()) << name;
        EXPECT_EQ(r.errorCode(), 1);
        EXPECT_EQ(r.errorMessage().substr(0, message.size()), message) << r.errorMessage();
    }
    // A file that is no zip fails before any part is looked up, so its message comes from the
    // archive code and lacks the "not a docx file" prefix.
    QvResult<QvDocResult> plain = qvReadDocx(dir / "plain.docx");
    EXPECT_TRUE(plain.isError());
    EXPECT_EQ(plain.errorMessage().rfind("QvCompress: ", 0), 0u) << plain.errorMessage();
}

// An entity declared in the document's own DOCTYPE is never expanded: neither a file named by a
// SYSTEM identifier nor an internal one reaches the text.
TEST(QvDocxReader, DeclaredEntitiesAreNotExpanded)
{
    QvTestTempDir dir;
    dir.save("secret.txt", "SECRET");
    // writeDocx cannot put a DOCTYPE before the root element, so this part is composed whole. The
    // file named by the SYSTEM identifier really exists, so an expansion would show up in the
    // text.
    const std::string doc = "<?xml version='1.0'?><!DOCTYPE w:document [<!ENTITY xxe SYSTEM 'file://"
        + dir / "secret.txt" + "'><!ENTITY big 'BIGBIGBIG'>]><w:document " + kNs + "><w:body>" + para("a&xxe;b&big;c")
        + "</w:body></w:document>";
    dir.save("document.xml", doc);
    ASSERT_EQ(dir.python("import zipfile\nwith zipfile.ZipFile('x.docx', 'w') as z:\n"
                         "    z.write('document.xml', 'word/document.xml')\n"),
        0);
    const QvDocResult r = qvTestReadOk(qvReadDocx, dir / "x.docx");
    // The document is read, not refused: its paragraph must still give one block, or the two
    // searches below would prove nothing.
    ASSERT_EQ(r.blockCount(), 1);
    const std::string text = r.sections[0].blocks[0].text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("BIG"), std::string::npos) << text;
}

} // namespace
