// The document records: renderings, the JSON form and its reading back.
#include "QvDocument/QvDocument.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

namespace {

// Leaves type at the default of QvDocBlock, which the tests below rely on being rendered as text.
// Level 0 stands for body text; a positive level turns the block into a heading.
QvDocBlock textBlock(const std::string& text, int level = 0)
{
    QvDocBlock b;
    b.text = text;
    b.level = level;
    return b;
}

// The rows have to be in place before toMarkdown() runs, since the text is derived from them.
// Filling text matters: the renderings print a table block's text, not its rows.
QvDocBlock tableBlock(std::vector<std::vector<std::string>> rows)
{
    QvDocBlock b;
    b.type = QvDocBlock::Table;
    b.table.rows = std::move(rows);
    b.text = b.table.toMarkdown();
    return b;
}

// The text holds the block's own name, which the renderings fall back on when the index points at
// no entry of the document's images.
QvDocBlock imageBlock(int index, const std::string& ownName)
{
    QvDocBlock b;
    b.type = QvDocBlock::Image;
    b.imageIndex = index;
    b.text = ownName;
    return b;
}

// Passes the length explicitly, so bytes with a NUL among them, such as the three of "\0\1\2",
// arrive whole.
QvDocImage image(const std::string& name, const std::string& bytes)
{
    return {name, "png", QvByteArray(bytes.data(), int(bytes.size()))};
}

TEST(QvDocTable, MarkdownEscapesCellsAndFollowsTheHeaderWidth)
{
    QvDocTable t;
    // Without rows there is no header to take a width from, so not even a separator line appears.
    EXPECT_EQ(t.toMarkdown(), "");
    // The first row is the header and alone sets the separator's width: two cells give two "---"
    // columns, although the next row has three and keeps its "extra". A CR LF pair becomes one
    // <br>, a tab one blank, and a row without cells still yields a line holding a single bar.
    // That empty row counts in rowCount() as well.
    t.rows = {{"a|b", "x\r\ny"}, {"1", "2\t3", "extra"}, {}};
    EXPECT_EQ(t.toMarkdown(), "| a\\|b | x<br>y |\n| --- | --- |\n| 1 | 2 3 | extra |\n|\n");
    EXPECT_EQ(t.rowCount(), 3);
}

TEST(QvDocResult, EmptyResultsRenderAndWriteTheirFixedMembers)
{
    QvDocResult doc;
    EXPECT_EQ(doc.text(), "");
    EXPECT_EQ(doc.markdown(), "");
    doc.title = "T";
    // The title belongs to the markdown form alone, so a document with nothing but a title has an
    // empty text().
    EXPECT_EQ(doc.text(), "");
    EXPECT_EQ(doc.markdown(), "# T\n\n");
    const Json::Value j = doc.toJson(false);
    // jsoncpp returns member names sorted, hence the alphabetical list. All four are written even
    // when empty, so a reader of the JSON can count on them.
    EXPECT_EQ(j.getMemberNames(), (std::vector<std::string>{"format", "images", "sections", "title"}));
    EXPECT_TRUE(j["sections"].isArray() && j["sections"].empty());
    EXPECT_TRUE(j["images"].isArray() && j["images"].empty());

    // Neither named sections nor an image make a document non-empty: with no block in either
    // section, isEmpty() stays true.
    doc.sections = {{"a", {}}, {"b", {}}};
    doc.images = {image("i", "x")};
    EXPECT_TRUE(doc.isEmpty());
    EXPECT_EQ(doc.blockCount(), 0);
}

TEST(QvDocResult, SectionLinesHeadingsImagesAndTablesRender)
{
    QvDocResult doc;
    doc.title = "Title";
    doc.images = {image("word/media/image1.png", "PNG")};
    QvDocBlock table = tableBlock({{"h"}, {"v"}});
    // Has a row but no text, which shows that the renderer goes by text: "ignored" must not turn
    // up in the output.
    QvDocBlock emptyTable = tableBlock({{"ignored"}});
    emptyTable.text.clear();
    // Level 9 is capped at six hashes, and -2 counts as body text. Blanks and line ends are cut
    // from the end of a text but kept at its start. An empty heading still writes its "## ". Image
    // 0 takes the name stored in images, while index 5 lies past the end of that one-entry list
    // and so shows the block's own name.
    doc.sections = {{"document",
        {textBlock("Head  \r\n", 9), textBlock("  body", 0), textBlock("neg", -2), textBlock("", 2),
            imageBlock(0, "own"), imageBlock(5, "own name"), table, emptyTable}}};
    const std::string body = "  body\n\nneg\n\n## \n\n";
    // Of the five line feeds after the last row, one ends the row itself, two close the table
    // block and two close the empty table's block.
    const std::string tables = "| h |\n| --- |\n| v |\n\n\n\n\n";
    EXPECT_EQ(doc.markdown(),
        "# Title\n\n###### Head\n\n" + body + "![word/media/image1.png]()\n\n![own name]()\n\n" + tables);
    EXPECT_EQ(doc.text(), "###### Head\n\n" + body + "[图片: word/media/image1.png]\n\n[图片: own name]\n\n" + tables);

    // A lone "document" section has no line; two sections both have theirs; an empty name never.
    doc.title.clear();
    doc.sections = {{"document", {textBlock("a")}}, {"", {textBlock("b")}}, {"document", {textBlock("c")}}};
    EXPECT_EQ(doc.markdown(), "## document\n\na\n\nb\n\n## document\n\nc\n\n");
}

TEST(QvDocResult, JsonFormWritesOnlyWhatIsSet)
{
    QvDocResult doc;
    doc.format = "docx";
    // P is no hex digit, so the escape ends after 89 and the string has four bytes, the size
    // expected below.
    doc.images = {image("a.png", "\x89PNG"), image("empty.png", "")};
    QvDocBlock text = textBlock("t  ", 2);
    text.style = "Heading2";
    // One non-zero value among the last two is enough for a box to be written. With {1, 2, 0, 0}
    // below, both are zero and the member is left out, even though the first two are set.
    text.bbox = {1, 2, 0, 4};
    QvDocBlock plain = textBlock("p");
    plain.bbox = {1, 2, 0, 0};
    doc.sections = {{"s", {text, plain, imageBlock(0, "own"), imageBlock(7, "gone"), tableBlock({})}}};
    const Json::Value j = doc.toJson(true);
    const Json::Value& blocks = j["sections"][0]["blocks"];
    EXPECT_EQ(blocks[0]["text"].asString(), "t  ");
    EXPECT_EQ(blocks[0]["style"].asString(), "Heading2");
    EXPECT_EQ(blocks[0]["level"].asInt(), 2);
    EXPECT_EQ(blocks[0]["bbox"].size(), 4u);
    EXPECT_EQ(blocks[1].getMemberNames(), (std::vector<std::string>{"text", "type"}));
    // The index is written as it stands, even 7 with only two images. The name is looked up in
    // images, so block 2 says "a.png" instead of its own "own", and block 3 has none.
    EXPECT_EQ(blocks[2]["image"].asInt(), 0);
    EXPECT_EQ(blocks[2]["name"].asString(), "a.png");
    EXPECT_FALSE(blocks[2].isMember("text"));
    EXPECT_EQ(blocks[3]["image"].asInt(), 7);
    EXPECT_FALSE(blocks[3].isMember("name"));
    EXPECT_TRUE(blocks[4]["rows"].isArray() && blocks[4]["rows"].empty());
    EXPECT_EQ(blocks[4]["markdown"].asString(), "");
    EXPECT_EQ(j["images"][0]["size"].asInt(), 4);
    // Base64 of 89 50 4E 47: the first three bytes give "iVBO", the one left over gives "Rw" and
    // two padding signs.
    EXPECT_EQ(j["images"][0]["data"].asString(), "iVBORw==");
    EXPECT_EQ(j["images"][1]["data"].asString(), "");
    EXPECT_FALSE(doc.toJson(false)["images"][0].isMember("data"));
}

TEST(QvDocResult, JsonRoundTripKeepsTheRecords)
{
    QvDocResult doc;
    doc.format = "x";
    doc.title = "标题";
    doc.images = {image("a.png", std::string("\0\1\2", 3))};
    QvDocBlock boxed = textBlock("boxed", 1);
    boxed.bbox = {1.5, 2, 3, 4};
    boxed.style = "s";
    QvDocBlock ragged = tableBlock({{"a", "b"}, {"c"}, {}});
    doc.sections = {{"p1", {boxed, imageBlock(0, "a.png"), ragged}}, {"", {}}};
    QvResult<QvDocResult> back = QvDocResult::fromJson(doc.toJson(true));
    ASSERT_TRUE(back.isOk());
    const QvDocResult& r = back.value();
    // Equal JSON would not reveal a value that toJson() itself drops or changes, so the image
    // bytes, the box and the ragged rows are also compared directly.
    EXPECT_EQ(r.toJson(true), doc.toJson(true));
    EXPECT_EQ(r.markdown(), doc.markdown());
    EXPECT_EQ(r.images[0].data, doc.images[0].data);
    EXPECT_EQ(r.sections[0].blocks[0].bbox, boxed.bbox);
    EXPECT_EQ(r.sections[0].blocks[2].table.rows, ragged.table.rows);
}

TEST(QvDocResult, FromJsonTakesDefaultsAndToleratesOtherKinds)
{
    Json::Value v;
    Json::Reader().parse(R"({
      "sections": [
        {"blocks": [
          {"type": "table", "rows": [["h", "i"], ["1"]]},
          {"type": "image", "name": "n"},
          {"type": "chart", "text": "t", "bbox": [1, 2, 3]},
          {},
          "not an object",
          {"type": "text", "text": 5, "level": "x", "bbox": [0, 0, 0, 0]}
        ]},
        7
      ],
      "images": [{"name": "bad", "data": "***"}, {"name": "both", "data": "eA==", "path": "/etc/passwd"}, {}]
    })",
        v);
    QvDocResult r = QvDocResult::fromJson(v).value();
    EXPECT_EQ(r.format, "");
    ASSERT_EQ(r.sections.size(), 2u);
    // Entries of the wrong kind keep their place as default records, so the string and the 7 still
    // count and later indexes do not shift. A table without text gets it from its rows, an image
    // without an index gets -1, and the unknown type "chart" falls back to text. Three numbers
    // make no box, and a number as text or a string as level is replaced by the default instead of
    // converted.
    const std::vector<QvDocBlock>& b = r.sections[0].blocks;
    ASSERT_EQ(b.size(), 6u);
    EXPECT_EQ(b[0].text, "| h | i |\n| --- | --- |\n| 1 |\n");
    EXPECT_EQ(b[1].imageIndex, -1);
    EXPECT_EQ(b[1].text, "n");
    EXPECT_EQ(b[2].type, QvDocBlock::Text);
    EXPECT_EQ(b[2].text, "t");
    EXPECT_FALSE(b[2].hasBox());
    EXPECT_EQ(b[5].text, "");
    EXPECT_EQ(b[5].level, 0);
    EXPECT_TRUE(r.sections[1].blocks.empty());
    ASSERT_EQ(r.images.size(), 3u);
    // Data that is not Base64 leaves an image without bytes but does not remove it. Where both
    // members are given, data wins over path: "eA==" decodes to "x".
    EXPECT_TRUE(r.images[0].data.isEmpty());
    EXPECT_EQ(std::string(r.images[1].data.constData(), r.images[1].data.size()), "x");
    EXPECT_TRUE(r.images[2].data.isEmpty());

    Json::Value notObject(Json::arrayValue);
    EXPECT_TRUE(QvDocResult::fromJson(notObject).value().sections.empty());
}

// With an image directory (the pdf reader's), a "path" is read only when it resolves inside it:
// a backend cannot make the reader pick up other files through "..", absolute paths or links.
TEST(QvDocResult, ImagePathsStayInsideTheImageDirectory)
{
    QvTestTempDir dir;
    // The link's target is relative to the link's own directory, so it leads from img to the
    // secret file beside it. printf adds no line feed, which lets the contents be compared
    // exactly.
    ASSERT_EQ(dir.shell("mkdir img && printf in > img/a.png && printf out > secret && ln -s ../secret img/link"), 0);
    Json::Value v(Json::objectValue);
    // The order matters to the checks below: entries 0 and 1 name the file inside, once absolutely
    // and once relative to the image directory, and entries 2 to 5 all end at the secret. Entry 3,
    // its plain absolute path, is read again at the end without a directory.
    for (const std::string& path : {dir / "img/a.png", std::string("a.png"), dir / "img/../secret", dir / "secret",
             dir / "img/link", std::string("../secret")}) {
        Json::Value i(Json::objectValue);
        i["path"] = path;
        v["images"].append(i);
    }
    QvDocResult r = QvDocResult::fromJson(v, dir / "img").value();
    auto bytes = [&](int i) { return std::string(r.images[i].data.constData(), r.images[i].data.size()); };
    EXPECT_EQ(bytes(0), "in");
    EXPECT_EQ(bytes(1), "in");
    for (int i = 2; i < 6; ++i)
        EXPECT_EQ(bytes(i), "") << i;
    // Without one, the caller's own JSON names whatever file it likes.
    EXPECT_EQ(std::string(QvDocResult::fromJson(v).value().images[3].data.constData(), 3), "out");
}

} // namespace
