// The office-package toolkit: names, attributes, text walks, targets, cells, dates and numbers.
#include "QvDocument/QvDocumentInternal.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace QvDocInternal;

namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a parse error
// the test therefore goes on with whatever root the document has.
QvDomElement parse(QvDomDocument& doc, const std::string& xml)
{
    std::string error;
    EXPECT_TRUE(doc.setContent(xml, &error)) << error;
    return doc.documentElement();
}

TEST(QvDocInternal, NamesAndAttributesMatchByLocalName)
{
    // The cut is made at the first colon, so later ones stay in the name, and a bare prefix leaves
    // an empty name.
    EXPECT_EQ(localName("a:b:c"), "b:c");
    EXPECT_EQ(localName("w:"), "");
    EXPECT_EQ(localName("p"), "p");

    QvDomDocument doc;
    QvDomElement root = parse(doc,
        R"(<w:r xmlns:w="u" xmlns:r="v" r:id="rid" id="" r:embed="e" w:styleId="S">)"
        R"(<w:t>a</w:t><!--c-->text<x:t xmlns:x="z">b</x:t><w:p/></w:r>)");
    // The exact name holds an empty value, so the scan runs and takes the first local match.
    EXPECT_EQ(attrValue(root, "id"), "rid");
    // Same attributes in the other order: the empty id now comes first, so it is itself the first
    // local match and its empty value is returned.
    QvDomDocument other;
    EXPECT_EQ(attrValue(parse(other, "<a id='' r:id='rid'/>"), "id"), "");
    EXPECT_EQ(attrValue(root, "r:id"), "rid");
    EXPECT_EQ(attrValue(root, "embed"), "e");
    // Attribute names match regardless of case, unlike element names: "T" below finds no child.
    EXPECT_EQ(attrValue(root, "STYLEID"), "S");
    EXPECT_EQ(attrValue(root, "none"), "");
    EXPECT_EQ(attrValue(QvDomElement(), "id"), "");
    // An empty name selects every child element, here w:t, x:t and w:p, passing over the comment
    // and the text. "w:t" also finds x:t, because prefixes are not compared.
    EXPECT_EQ(childElements(root, "").size(), 3u);
    EXPECT_EQ(childElements(root, "w:t").size(), 2u);
    EXPECT_EQ(childElements(root, "T").size(), 0u);
    EXPECT_TRUE(childElement(root, "missing").isNull());
    EXPECT_TRUE(childElements(QvDomElement(), "t").empty());
}

TEST(QvDocInternal, FindElementsWalksDepthFirstInDocumentOrder)
{
    QvDomDocument doc;
    // The n values number the b elements in document order. The second lies inside the first, so
    // the walk has to continue below a match. The search starts beneath the given element, which
    // is why looking for "a" from the root finds nothing.
    QvDomElement root = parse(doc, "<a n='0'><b n='1'><b n='2'/></b><c><b n='3'/></c></a>");
    std::vector<QvDomElement> found;
    findElements(root, "x:b", found);
    ASSERT_EQ(found.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(found[i].attribute("n"), std::to_string(i + 1));
    EXPECT_EQ(findElement(root, "c").tagName(), "c");
    EXPECT_TRUE(findElement(root, "a").isNull());
}

TEST(QvDocInternal, TextWalksOfStringItemsAndParagraphs)
{
    QvDomDocument si;
    std::string out;
    // Text in rPh, the phonetic reading of the string, is left out, and the blank ending "cd " is
    // kept.
    collectTextNodes(parse(si,
                         "<si><r><t>ab</t></r><r><t xml:space='preserve'>cd </t></r><rPh><t>xy</t></rPh>"
                         "<phoneticPr/></si>"),
        out);
    EXPECT_EQ(out, "abcd ");

    QvDomDocument p;
    // The walk appends to what the string already holds. Tabs become \t, and both br and cr become
    // \n. Deleted text and field instructions are skipped, whereas inserted text and link text are
    // kept.
    out = "pre:";
    collectParagraphText(parse(p,
                             "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t><w:cr/></w:r>"
                             "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del>"
                             "<w:r><w:instrText>PAGE</w:instrText></w:r>"
                             "<w:ins><w:r><w:t>new</w:t></w:r></w:ins>"
                             "<w:hyperlink><w:r><w:t>link</w:t></w:r></w:hyperlink></w:p>"),
        out);
    EXPECT_EQ(out, "pre:a\tb\nc\nnewlink");
}

TEST(QvDocInternal, RelationshipTargetsResolveInsideThePackage)
{
    // Each case is base, target and expected part name. A leading slash makes the base irrelevant,
    // backslashes separate like slashes, and "." and empty segments vanish. A ".." with nothing
    // left to remove is dropped: after "word" is gone, the other three in the last case do
    // nothing, and the result is still a name within the package.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"word/", "media/image1.png", "word/media/image1.png"},
        {"xl/", "/xl/worksheets/sheet2.xml", "xl/worksheets/sheet2.xml"},
        {"word/", "../customXml/item1.xml", "customXml/item1.xml"},
        {"word/", "..\\..\\x.png", "x.png"},
        {"word/", "./media//a.png", "word/media/a.png"},
        {"word/", "../../../../etc/passwd", "etc/passwd"},
    };
    for (const auto& [base, target, expected] : cases)
        EXPECT_EQ(resolveTarget(base, target), expected) << base << target;
}

TEST(QvDocInternal, CellReferencesDatesAndNumbers)
{
    // Columns count from 0 in base 26, in either case: AB is 1 * 26 + 2 - 1 = 27, and xfd is 24 *
    // 676 + 6 * 26 + 4 - 1 = 16383, the last column allowed. XFE is one past it, and the long run
    // of Z must end in -1 too rather than overflow. A row number is not required, but a "$" or a
    // leading digit is refused.
    for (const auto& [ref, column] : std::vector<std::pair<std::string, int>>{{"A1", 0}, {"Z", 25}, {"AB12", 27},
             {"xfd3", 16383}, {"XFE1", -1}, {"ZZZZZZZZ1", -1}, {"$A$1", -1}, {"1A", -1}, {"", -1}})
        EXPECT_EQ(columnFromRef(ref), column) << ref;

    // Days count from 1899-12-30, so 61 is 1900-03-01. A value below 1 gives only a time, a whole
    // one only a date, others both. Fractions just short of a day stay at 23:59:59 and do not roll
    // over: 0.9999999 of a day is 86399.99 seconds. Negative, NaN and huge values give an empty
    // string.
    for (const auto& [serial, text] :
        std::vector<std::pair<double, std::string>>{{0, "00:00:00"}, {0.5, "12:00:00"}, {0.25, "06:00:00"},
            {1, "1899-12-31"}, {60, "1900-02-28"}, {61, "1900-03-01"}, {25569, "1970-01-01"}, {45000, "2023-03-15"},
            {45000.25, "2023-03-15 06:00:00"}, {45000.5, "2023-03-15 12:00:00"}, {45000.9999999, "2023-03-15 23:59:59"},
            {0.99999999, "23:59:59"}, {2958465, "9999-12-31"}, {-1, ""}, {std::nan(""), ""}, {1e300, ""}})
        EXPECT_EQ(serialToDate(serial), text) << serial;

    struct Fmt
    {
        int id;
        std::string code;
        bool date;
    };
    // Built-in ids decide by themselves: 22 is a date despite "0.00". For 164 the code decides,
    // and a "d" does not count inside quotes or brackets or after a backslash or underscore. An
    // elapsed time such as [h]:mm is not a date either.
    for (const Fmt& f : std::vector<Fmt>{{14, "", true}, {22, "0.00", true}, {58, "", true}, {164, "yyyy-mm-dd", true},
             {164, "hh:mm", true}, {164, "0.00%", false}, {164, "[h]:mm", false}, {164, "\"day\" 0", false},
             {164, "[Red]0.00", false}, {164, "\\d0", false}, {164, "_d0", false}, {0, "", false}, {23, "", false},
             {49, "@", false}, {-5, "mm", false}})
        EXPECT_EQ(isDateNumFmt(f.id, f.code), f.date) << f.id << " " << f.code;

    // Whole numbers below 1e15 are written in full, up to the fifteen nines; from 1e15 on the
    // exponent form appears. Fractions are cut to ten significant digits, and negative zero loses
    // its sign.
    for (const auto& [value, text] : std::vector<std::pair<double, std::string>>{{42, "42"}, {-0.0, "0"}, {0.1, "0.1"},
             {1.5, "1.5"}, {1e15, "1e+15"}, {2e15, "2e+15"}, {1.0 / 3, "0.3333333333"}, {-7, "-7"},
             {999999999999999, "999999999999999"}, {std::numeric_limits<double>::infinity(), "inf"}})
        EXPECT_EQ(formatNumber(value), text) << value;
}

TEST(QvDocInternal, StringHelpers)
{
    EXPECT_EQ(markdownCell("a|b\r\nc\td"), "a\\|b<br>c d");
    EXPECT_EQ(trimmedRight("  x \t\r\n"), "  x");
    // The vertical tab stays, although isspace() would count it as white space.
    EXPECT_EQ(trimmedRight("x\v"), "x\v");
    EXPECT_EQ(trimmed("  x \n"), "x");
    // Only a dot after the last separator, slash or backslash, starts an extension, so
    // "archive.d/readme" has none. Of several dots the last one counts, and the result is in lower
    // case.
    for (const auto& [path, ext] : std::vector<std::pair<std::string, std::string>>{{"word/media/Image1.PNG", "png"},
             {"archive.d/readme", ""}, {"a.d\\b", ""}, {"noext", ""}, {"a.TAR.GZ", "gz"}, {"x.", ""}})
        EXPECT_EQ(fileExt(path), ext) << path;
}

// Parts come out of real archives (written by Python's zipfile): missing, broken, fine, and a
// bomb that inflates far past the part limit, which fails as an extraction and not as memory.
TEST(QvDocInternal, ReadXmlReportsEachFailureAndCapsPartSizes)
{
    QvTestTempDir dir;
    // The bomb is 300 chunks of 1 MiB of blanks between <a> and </a>. That is well-formed XML, so
    // only its size can make the read fail.
    ASSERT_EQ(dir.python(R"PY(
import zipfile
with zipfile.ZipFile("p.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("ok.xml", "<a><b>x</b></a>")
    z.writestr("bad.xml", "<a><b></a>")
    with z.open("bomb.xml", "w", force_zip64=True) as f:
        f.write(b"<a>")
        chunk = b" " * (1 << 20)
        for _ in range(300):
            f.write(chunk)
        f.write(b"</a>")
)PY"),
        0);
    QvUnZip zip;
    ASSERT_TRUE(zip.open(dir / "p.zip").isOk());
    QvDomDocument doc;
    // Success leaves the error string as it was, so callers have to go by the return value. Each
    // failure below replaces the previous message.
    std::string error = "untouched";
    EXPECT_TRUE(readXml(zip, "ok.xml", doc, error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(doc.documentElement().tagName(), "a");
    EXPECT_FALSE(readXml(zip, "none.xml", doc, error));
    EXPECT_EQ(error, "missing zip entry: none.xml");
    EXPECT_FALSE(readXml(zip, "bad.xml", doc, error));
    // rfind() with position 0 can match only at the start, so it tests a prefix; the rest of the
    // message is not pinned down.
    EXPECT_EQ(error.rfind("parse bad.xml failed: ", 0), 0u) << error;
    EXPECT_FALSE(readXml(zip, "bomb.xml", doc, error));
    EXPECT_EQ(error.rfind("extract bomb.xml failed: ", 0), 0u) << error;
}

} // namespace
