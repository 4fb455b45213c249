// The xlsx reader on workbooks written by openpyxl, checked cell by cell against xlsx2csv, and on
// packages made by hand for what openpyxl does not write (shared strings, odd references).
#include "QvDocument/QvDocument.h"
#include "tests/QvDocument/QvDocumentTestSupport.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Gives the rows of section i, or an empty table when the section is absent or does not hold
// exactly one block, so a failed read shows up as a mismatch instead of an access out of range.
// The result refers into doc, which must outlive it; a temporary document is fine within one
// expression.
const Rows& sheetRows(const QvDocResult& doc, size_t i)
{
    // Static because the function returns a reference: a local table would be gone when the caller
    // looks at it.
    static const Rows none;
    if (i >= doc.sections.size() || doc.sections[i].blocks.size() != 1)
        return none;
    return doc.sections[i].blocks[0].table.rows;
}

TEST(QvXlsxReader, OpenpyxlWorkbookReadsAsXlsx2csvDoes)
{
    QvTestTempDir dir;
    // The empty append leaves row 4 unused, so the formulas land in C5 and D5. Their cached values
    // fit the data: B2 is 1.5, doubled 3, and A2 is "alice". The assert on the replacement count
    // stops the script if openpyxl's XML no longer matches the pattern. Trailing empty cells and
    // blank rows are cut from xlsx2csv's output because the reader leaves them out too.
    ASSERT_EQ(dir.python(R"PY(
import datetime, json, re, subprocess, zipfile, csv, io
import openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Data"
ws.append(["名字", "n", "when", "t", "ok"])
ws.append(["alice", 1.5, datetime.date(2023, 3, 15), datetime.time(6, 0), True])
ws.append(["bob", 42, datetime.datetime(2023, 3, 15, 12, 0), datetime.time(23, 59, 59), False])
ws.append([])
ws.append(["after gap", -3.25, "=B2*2", "=A2", 0.1])
ws.merge_cells("A7:B7")
ws["A7"] = "merged"
ws["D7"] = "中文"
ws["C9"] = 7
wb.create_sheet("Empty")
hidden = wb.create_sheet("Hidden")
hidden.sheet_state = "hidden"
hidden["B2"] = "h"
wb.save("raw.xlsx")
# openpyxl computes no formulas: give them the cached values a spreadsheet program would store.
cached = {"C5": ('t="n"', "3"), "D5": ('t="str"', "alice")}
with zipfile.ZipFile("raw.xlsx") as src, zipfile.ZipFile("book.xlsx", "w", zipfile.ZIP_DEFLATED) as dst:
    for item in src.infolist():
        data = src.read(item.filename)
        if item.filename == "xl/worksheets/sheet1.xml":
            text = data.decode()
            for ref, (t, v) in cached.items():
                text, n = re.subn(r'<c r="%s"[^>]*><f>([^<]*)</f><v\s*/?>(</v>)?' % ref,
                                  r'<c r="%s" %s><f>\1</f><v>%s</v>' % (ref, t, v), text)
                assert n == 1, ref
            data = text.encode()
        dst.writestr(item, data)
out = {}
for name in ["Data", "Empty", "Hidden"]:
    text = subprocess.run(["xlsx2csv", "-n", name, "-t", "%H:%M:%S", "book.xlsx"],
                          check=True, capture_output=True, text=True).stdout
    rows = []
    for row in csv.reader(io.StringIO(text)):
        while row and row[-1] == "":
            row.pop()
        if any(cell.strip() for cell in row):
            rows.append(row)
    out[name] = rows
json.dump(out, open("oracle.json", "w"), ensure_ascii=False)
)PY"),
        0);
    Json::Value oracle;
    ASSERT_TRUE(Json::Reader().parse(dir.load("oracle.json"), oracle));
    const QvDocResult doc = qvTestReadOk(qvReadXlsx, dir / "book.xlsx");
    EXPECT_EQ(doc.format, "xlsx");
    EXPECT_EQ(doc.title, "Data");
    EXPECT_TRUE(doc.images.empty());
    // Three sheets give two sections: the one without cells is left out, while a hidden sheet is
    // read like the others.
    ASSERT_EQ(doc.sections.size(), 2u);
    EXPECT_EQ(doc.sections[0].name, "Data");
    EXPECT_EQ(doc.sections[1].name, "Hidden");
    // The expected rows are looked up by section name, not position, because the skipped sheet
    // shifts the indexes.
    for (size_t i = 0; i < doc.sections.size(); ++i) {
        Rows expected;
        for (const Json::Value& row : oracle[doc.sections[i].name]) {
            expected.emplace_back();
            for (const Json::Value& cell : row)
                expected.back().push_back(cell.asString());
        }
        EXPECT_EQ(sheetRows(doc, i), expected) << doc.sections[i].name;
    }
    const QvDocBlock& table = doc.sections[0].blocks[0];
    EXPECT_EQ(table.style, "sheet");
    // The block's text is the rendered table, so both forms of the same rows must agree.
    EXPECT_EQ(table.text, table.table.toMarkdown());
    // The first heading is the title and the second the section's name; they are equal here
    // because the title is taken from the first sheet with content.
    EXPECT_EQ(doc.markdown().rfind("# Data\n\n## Data\n\n| 名字 | n | when | t | ok |\n| --- |", 0), 0u);
}

// Blanks at the edges of a cell, blank-only cells and rich text runs read exactly as xlsx2csv reads
// them; openpyxl writes no rich text, so its workbook gets one shared string of formatted runs.
TEST(QvXlsxReader, CellTextKeepsItsBlanks)
{
    QvTestTempDir dir;
    // The script swaps the inline RICH cell for a reference to shared string 0 and adds the
    // relationship and content type that register the new part. Each pattern must occur exactly
    // once, so a change in openpyxl's output stops the script instead of leaving the workbook
    // unedited. Unlike the script above, this one keeps blank rows in the expected output.
    ASSERT_EQ(dir.python(R"PY(
import csv, io, json, subprocess, zipfile
import openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.append(["  lead", "trail  ", " ", "\tindent", "a\tb", "RICH"])
ws.append(["x", "中文 与 English "])
wb.save("raw.xlsx")
sst = ('<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="1" uniqueCount="1">'
       '<si><r><t>Hello</t></r><r><rPr><b/></rPr><t xml:space="preserve"> bold</t></r>'
       '<r><t> </t></r><r><rPr><i/></rPr><t>world</t></r></si></sst>')
edits = {
    "xl/worksheets/sheet1.xml": ('t="inlineStr"><is><t>RICH</t></is>', 't="s"><v>0</v>'),
    "xl/_rels/workbook.xml.rels": ("</Relationships>", '<Relationship Id="rSst" Type="http://schemas.'
        'openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>'
        "</Relationships>"),
    "[Content_Types].xml": ("</Types>", '<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
        'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>'),
}
with zipfile.ZipFile("raw.xlsx") as src, zipfile.ZipFile("book.xlsx", "w", zipfile.ZIP_DEFLATED) as dst:
    for item in src.infolist():
        text = src.read(item.filename).decode()
        if item.filename in edits:
            old, new = edits[item.filename]
            assert text.count(old) == 1, item.filename
            text = text.replace(old, new)
        dst.writestr(item, text)
    dst.writestr("xl/sharedStrings.xml", sst)
text = subprocess.run(["xlsx2csv", "book.xlsx"], check=True, capture_output=True, text=True).stdout
rows = []
for row in csv.reader(io.StringIO(text)):
    while row and row[-1] == "":
        row.pop()
    rows.append(row)
json.dump(rows, open("oracle.json", "w"), ensure_ascii=False)
)PY"),
        0);
    Json::Value oracle;
    ASSERT_TRUE(Json::Reader().parse(dir.load("oracle.json"), oracle));
    Rows expected;
    for (const Json::Value& row : oracle) {
        expected.emplace_back();
        for (const Json::Value& cell : row)
            expected.back().push_back(cell.asString());
    }
    // Checks the oracle before trusting it: the runs "Hello", " bold", " " and "world" must join
    // to this text. The third run is a lone blank without xml:space, so losing it would give
    // "Hello boldworld".
    ASSERT_EQ(expected.at(0).at(5), "Hello bold world");
    EXPECT_EQ(sheetRows(qvTestReadOk(qvReadXlsx, dir / "book.xlsx"), 0), expected);
}

const char* kSheetNs = "xmlns='http://schemas.openxmlformats.org/spreadsheetml/2006/main' "
                       "xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'";

// Returns Python source, quotes included, so that callers can drop it into the parts dict or
// append a Python expression to it. The rows must therefore use single quotes, and a backslash
// sequence in them is resolved by Python.
std::string sheetXml(const std::string& rows)
{
    return "\"<worksheet " + std::string(kSheetNs) + "><sheetData>" + rows + "</sheetData></worksheet>\"";
}

TEST(QvXlsxReader, CellsOfHandMadeSheets)
{
    QvTestTempDir dir;
    const std::string workbook = "\"<workbook " + std::string(kSheetNs)
        + "><sheets><sheet name='Data' r:id='r1'/><sheet name='Summary' r:id='r2'/></sheets></workbook>\"";
    // One target is relative to the xl folder and the other starts at the package root; both forms
    // must lead to the sheet.
    const std::string rels = "\"<Relationships><Relationship Id='r1' Target='worksheets/a.xml'/>"
                             "<Relationship Id='r2' Target='/xl/worksheets/b.xml'/></Relationships>\"";
    // Index 1 is made of two runs that join to "rich"; the phonetic text in rPh must stay out of
    // it. Index 2 is a lone blank, which row 3 of the sheet uses.
    const std::string shared = "\"<sst " + std::string(kSheetNs)
        + "><si><t>plain</t></si><si><r><t>ri</t></r><r><rPr/><t>ch</t></r><rPh><t>ruby</t></rPh></si>"
          "<si><t xml:space='preserve'> </t></si></sst>\"";
    // A cell's s attribute is an index into cellXfs, not a format id: 1 is a date, 2 a date with
    // time, 3 the custom hh:mm, 4 a percentage, and 5 has an id that is no number.
    const std::string styles = "\"<styleSheet " + std::string(kSheetNs)
        + "><numFmts><numFmt numFmtId='164' formatCode='hh:mm'/><numFmt numFmtId='165' formatCode='0.00%'/>"
          "</numFmts><cellXfs><xf numFmtId='0'/><xf numFmtId='14'/><xf numFmtId='22'/><xf numFmtId='164'/>"
          "<xf numFmtId='165'/><xf numFmtId='x'/></cellXfs></styleSheet>\"";
    // Cells without a reference take the column after the previous cell. In row 9 that puts 1 and
    // 2 in A and B, D9 holds 4, B9 then replaces the 2 with b, and the last cell follows it into
    // C. In row 12, XFE is one column past XFD, the last one a sheet can have, and the longer
    // reference is far beyond it; both cells must be dropped without widening the row.
    const std::string a = sheetXml(
        "<row r='1'><c r='A1' t='s'><v>0</v></c><c r='C1' t='s'><v>1</v></c></row>"
        "<row r='2'><c r='C2'><v>45000</v></c></row>"
        "<row r='3'><c r='A3' t='s'><v>2</v></c></row>"
        "<row r='4'><c r='A4' t='inlineStr'><is><t>x</t></is></c><c r='B4' t='s'><v>9</v></c><c r='C4'/></row>"
        "<row r='9'><c><v>1</v></c><c><v>2</v></c><c r='D9'><v>4</v></c><c r='B9'><v>b</v></c><c><v>c</v></c></row>"
        "<row r='10'><c s='1'><v>45000</v></c><c s='0'><v>45000</v></c><c s='3'><v>0.25</v></c>"
        "<c s='2'><v>45000.5</v></c><c s='1'><v>-1</v></c><c s='4'><v>0.5</v></c><c s='5'><v>3</v></c>"
        "<c s='99'><v>2</v></c></row>"
        "<row r='11'><c t='b'><v>0</v></c><c t='b'><v>1</v></c><c t='b'/><c t='e'><v>#DIV/0!</v></c>"
        "<c t='str'><v>f(x)</v></c><c t='d'><v>2023-03-15T00:00:00</v></c><c><v>2e15</v></c><c><v>n/a</v></c></row>"
        "<row r='12'><c r='A12'><v>1</v></c><c r='XFE12'><v>far</v></c><c r='ZZZZZZZZ12'><v>farther</v></c></row>"
        "<row r='13'/>");
    // The second sheet has a sheetData without rows, so it must give no section.
    ASSERT_EQ(qvTestWritePackage(dir, "h.xlsx",
                  "{'xl/workbook.xml': " + workbook + ", 'xl/_rels/workbook.xml.rels': " + rels
                      + ", 'xl/sharedStrings.xml': " + shared + ", 'xl/styles.xml': " + styles
                      + ", 'xl/worksheets/a.xml': " + a + ", 'xl/worksheets/b.xml': " + sheetXml("") + "}"),
        0);
    const QvDocResult doc = qvTestReadOk(qvReadXlsx, dir / "h.xlsx");
    ASSERT_EQ(doc.sections.size(), 1u);
    // Seven rows remain of nine: row 3 holds a lone blank and row 13 no cells. In row 4 string
    // index 9 is past the table and reads empty, so the trailing cells are cut. With a date style
    // 45000 becomes 2023-03-15, 0.25 of a day 06:00:00 and 45000.5 noon, but -1 stays a number, as
    // do values whose style is a percentage, unreadable or out of range. A boolean without a value
    // reads FALSE, and text that is no number is kept.
    EXPECT_EQ(sheetRows(doc, 0),
        (Rows{{"plain", "", "rich"}, {"", "", "45000"}, {"x"}, {"1", "b", "c", "4"},
            {"2023-03-15", "45000", "06:00:00", "2023-03-15 12:00:00", "-1", "0.5", "3", "2"},
            {"FALSE", "TRUE", "FALSE", "#DIV/0!", "f(x)", "2023-03-15T00:00:00", "2e+15", "n/a"}, {"1"}}));
    // Only the filled sheet makes a section, and it names the workbook.
    EXPECT_EQ(doc.title, "Data");
}

TEST(QvXlsxReader, MissingPartsFallBackOrFail)
{
    QvTestTempDir dir;
    // No relationships, strings or styles: sheets are found by position, strings read empty, no dates.
    const std::string workbook =
        "\"<workbook><sheets><sheet name='Empty'/><sheet name='Summary'/></sheets></workbook>\"";
    // The first sheet holds just a blank, so it gives no section. In the second, the cell pointing
    // at a shared string has no table to look in, and style 1 has no styles part to make 45000 a
    // date.
    ASSERT_EQ(qvTestWritePackage(dir, "bare.xlsx",
                  "{'xl/workbook.xml': " + workbook + ", 'xl/worksheets/sheet1.xml': "
                      + sheetXml("<row><c><v> </v></c></row>") + ", 'xl/worksheets/sheet2.xml': "
                      + sheetXml("<row><c t='s'><v>0</v></c><c s='1'><v>45000</v></c></row>") + "}"),
        0);
    const QvDocResult bare = qvTestReadOk(qvReadXlsx, dir / "bare.xlsx");
    ASSERT_EQ(bare.sections.size(), 1u);
    EXPECT_EQ(bare.title, "Summary");
    // The unreadable string keeps its place as an empty cell, so that 45000 stays in column B;
    // only empty cells at the end of a row are cut.
    EXPECT_EQ(sheetRows(bare, 0), (Rows{{"", "45000"}}));

    ASSERT_EQ(qvTestWritePackage(dir, "blank.xlsx",
                  "{'xl/workbook.xml': \"<workbook><sheets><sheet name='S'/></sheets></workbook>\", "
                  "'xl/worksheets/sheet1.xml': '<worksheet/>'}"),
        0);
    // Sheets without content are no error: the read succeeds with no sections and no title. A docx
    // with an empty body differs, as it keeps its one section.
    const QvDocResult blank = qvTestReadOk(qvReadXlsx, dir / "blank.xlsx");
    EXPECT_TRUE(blank.sections.empty());
    EXPECT_EQ(blank.title, "");

    // A workbook that lists no sheet at all is an error, in contrast to one whose sheets are
    // merely empty.
    ASSERT_EQ(qvTestWritePackage(dir, "nosheet.xlsx", "{'xl/workbook.xml': '<workbook><sheets/></workbook>'}"), 0);
    ASSERT_EQ(qvTestWritePackage(dir, "nobook.xlsx", "{'a.xml': '<a/>'}"), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nosheet.xlsx", "not a xlsx file: xl/workbook.xml has no <sheet>"},
        {"nobook.xlsx", "not a xlsx file: missing zip entry: xl/workbook.xml"},
    };
    for (const auto& [name, message] : cases) {
        QvResult<QvDocResult> r = qvReadXlsx(dir / name);
        ASSERT_TRUE(r.isError()) << name;
        EXPECT_EQ(r.errorCode(), 1);
        EXPECT_EQ(r.errorMessage(), message);
    }
    EXPECT_TRUE(qvReadXlsx(dir / "none.xlsx").isError());
}

// Sheets and the shared-string table are read as streams, piece by piece: only the own rows of the
// first sheetData count, a part that breaks anywhere (even after its rows) reads as missing, and
// the pieces meet inside tags and text without a trace.
TEST(QvXlsxReader, StreamedPartsReadAsTheirTree)
{
    QvTestTempDir dir;
    const std::string workbook = "\"<workbook " + std::string(kSheetNs)
        + "><sheets><sheet name='Main' r:id='r1'/><sheet name='Broken' r:id='r2'/><sheet name='Big' r:id='r3'/>"
          "</sheets></workbook>\"";
    const std::string rels = "\"<Relationships><Relationship Id='r1' Target='worksheets/a.xml'/>"
                             "<Relationship Id='r2' Target='worksheets/b.xml'/>"
                             "<Relationship Id='r3' Target='worksheets/c.xml'/></Relationships>\"";
    // Three special items come first, so the generated string "s" plus i has index i + 3; the big
    // sheet counts on that offset. The items test CDATA, an entity and a comment between runs, and
    // white space outside the t element, which is not part of the text.
    const std::string shared = "\"<sst " + std::string(kSheetNs)
        + "><si><t><![CDATA[<cd>]]></t></si><si><r><t>a &amp; </t></r><!-- c --><r><t>b</t></r></si>"
          "<si>\\n <t> x </t></si>\" + ''.join('<si><t>s%d</t></si>' % i for i in range(20001)) + '</sst>'";
    // The fourth cell has both a value and an inline string, and the string wins. The fifth has
    // its run directly in the cell without an is element, and its phonetic text is left out. The
    // row inside the extra element is nested too deep to count.
    const std::string a = sheetXml(
        "<row><c t='s'><v>0</v></c><c t='s'><v>1</v></c><c t='s'><v>2</v></c>"
        "<c t='inlineStr'><v>v</v><is><t>i</t></is></c><c t='inlineStr'><r><t>no is</t></r><rPh><t>ruby</t></rPh></c>"
        "</row><extra><row><c><v>nested</v></c></row></extra>");
    // Cuts the closing quote, puts it back and adds Python replace calls behind it. They plant a
    // row before the sheet data and a second sheetData after it, neither of which may show up in
    // the result.
    const std::string main = a.substr(0, a.size() - 1)
        + "\".replace('<sheetData>', '<sheetPr><row><c><v>not data</v></c></row></sheetPr><sheetData>')"
          ".replace('</worksheet>', '<sheetData><row><c><v>second</v></c></row></sheetData></worksheet>')";
    // The stray tag follows the closed root element, so the row has already been seen when the
    // error comes; it must be thrown away again.
    const std::string broken = sheetXml("<row><c><v>1</v></c></row>") + " + '<junk'";
    // Twenty thousand rows make over two megabytes of XML, so piece boundaries fall at many
    // different places in tags, entities and text. Row 1 refers to string 4, which is "s1".
    const std::string big = "\"<worksheet><sheetData>\" + ''.join(\"<row r='%d'><c r='A%d' t='inlineStr'><is>"
                            "<t xml:space='preserve'>  cell %d &amp; more</t></is></c><c r='B%d' t='s'><v>%d</v></c>"
                            "<c r='C%d'><v>%d.5</v></c></row>\" % (i, i, i, i, i + 3, i, i) for i in range(1, 20001))"
                            " + '</sheetData></worksheet>'";
    ASSERT_EQ(qvTestWritePackage(dir, "s.xlsx",
                  "{'xl/workbook.xml': " + workbook + ", 'xl/_rels/workbook.xml.rels': " + rels
                      + ", 'xl/sharedStrings.xml': " + shared + ", 'xl/worksheets/a.xml': " + main
                      + ", 'xl/worksheets/b.xml': " + broken + ", 'xl/worksheets/c.xml': " + big + "}"),
        0);
    const QvDocResult doc = qvTestReadOk(qvReadXlsx, dir / "s.xlsx");
    // Main and Big remain; the sheet that breaks after its root gives no section and no error.
    ASSERT_EQ(doc.sections.size(), 2u);
    EXPECT_EQ(doc.sections[0].name, "Main");
    EXPECT_EQ(sheetRows(doc, 0), (Rows{{"<cd>", "a & b", " x ", "i", "no is"}}));
    EXPECT_EQ(doc.sections[1].name, "Big");
    Rows expected;
    for (int i = 1; i <= 20000; ++i)
        expected.push_back(
            {"  cell " + std::to_string(i) + " & more", "s" + std::to_string(i), std::to_string(i) + ".5"});
    const Rows& got = sheetRows(doc, 1);
    // The sizes must agree before the rows are compared by index, and the loop stops at the first
    // wrong row instead of printing thousands.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expected[i]) << i;

    // A table that breaks at its end gives no strings at all, as a tree that fails to parse.
    ASSERT_EQ(qvTestWritePackage(dir, "t.xlsx",
                  "{'xl/workbook.xml': " + workbook + ", 'xl/_rels/workbook.xml.rels': " + rels
                      + ", 'xl/sharedStrings.xml': " + shared + " + '<'" + ", 'xl/worksheets/a.xml': " + main + "}"),
        0);
    const QvDocResult noStrings = qvTestReadOk(qvReadXlsx, dir / "t.xlsx");
    // The package lacks the parts of the second and third sheets, although the workbook lists
    // them; they are passed over and the first is still read.
    ASSERT_EQ(noStrings.sections.size(), 1u);
    // The three shared strings read empty but keep their columns, while the inline strings do not
    // depend on the table.
    EXPECT_EQ(sheetRows(noStrings, 0), (Rows{{"", "", "", "i", "no is"}}));
}

// The text read row by row, with no records kept, is the records' text byte for byte: the section
// lines (none for a lone "document", none for an empty name), escaped cells, sheets that give no
// section or break after giving rows; and its errors are those of the records' reading.
TEST(QvXlsxReader, TextReadRowByRowIsTheTextOfTheRecords)
{
    QvTestTempDir dir;
    // A workbook of sheets found by their position: name and worksheet part (Python).
    using Sheets = std::vector<std::pair<std::string, std::string>>;
    // The package has no relationships, so the sheet at index i must be stored as sheet i + 1; the
    // order of the pairs decides which part belongs to which name.
    const auto writeBook = [&dir](const std::string& file, const Sheets& sheets) {
        std::string workbook = "\"<workbook><sheets>";
        std::string parts;
        for (size_t i = 0; i < sheets.size(); ++i) {
            workbook += "<sheet name='" + sheets[i].first + "'/>";
            parts += ", 'xl/worksheets/sheet" + std::to_string(i + 1) + ".xml': " + sheets[i].second;
        }
        return qvTestWritePackage(
            dir, file, "{'xl/workbook.xml': " + workbook + "</sheets></workbook>\"" + parts + "}");
    };
    const std::string one = sheetXml("<row><c t='inlineStr'><is><t>x</t></is></c></row>");
    // Python turns the escapes into a real line feed and a tab, which the table has to show as
    // <br> and a blank. The second row skips column B and is wider than the first, and the third
    // holds a lone blank and disappears.
    const std::string cells = sheetXml("<row><c t='inlineStr'><is><t>a|b</t></is></c><c><v>2</v></c></row>"
                                       "<row><c t='inlineStr'><is><t>line\\nfeed\\tand tab</t></is></c>"
                                       "<c r='C2'><v>1.5</v></c></row><row><c><v> </v></c></row>");
    const std::string empty = sheetXml("<row><c><v> </v></c></row>");
    const std::string broken = cells + " + '<junk'";
    // The section line of "document" depends on how many sections there are, which a row-by-row
    // reader cannot know when it meets the sheet. An empty or broken sheet before it must not
    // count, although the broken one has already given rows, whereas in two.xlsx a second section
    // does follow.
    const std::vector<std::pair<std::string, Sheets>> books = {
        {"lone.xlsx", {{"document", one}}},
        {"after-empty.xlsx", {{"Empty", empty}, {"document", cells}}},
        {"after-broken.xlsx", {{"Broken", broken}, {"document", one}}},
        {"two.xlsx", {{"document", one}, {"", cells}}},
        {"several.xlsx", {{"A", cells}, {"Broken", broken}, {"Blank", empty}, {"C", one}}},
        {"none.xlsx", {{"Blank", empty}, {"Broken", broken}}},
    };
    for (const auto& [file, sheets] : books) {
        ASSERT_EQ(writeBook(file, sheets), 0) << file;
        const QvResult<std::string> text = QvDocument::readText(dir / file);
        ASSERT_TRUE(text.isOk()) << file << ": " << text.errorMessage();
        EXPECT_EQ(text.value(), qvTestReadOk(qvReadXlsx, dir / file).text()) << file;
    }
    // Literal texts back up the comparison above, which would also hold if both ways of reading
    // were wrong alike.
    EXPECT_EQ(QvDocument::readText(dir / "lone.xlsx").value(), "| x |\n| --- |\n\n\n");
    // The header keeps its two columns although the next row has three, and the pipe in a cell is
    // escaped. Broken and Blank leave no trace between the two sections.
    EXPECT_EQ(QvDocument::readText(dir / "several.xlsx").value(),
        "## A\n\n| a\\|b | 2 |\n| --- | --- |\n| line<br>feed and tab |  | 1.5 |\n\n\n## C\n\n| x |\n| --- |\n\n\n");
    // A workbook in which no sheet gives a section is still read with success, as empty text.
    EXPECT_EQ(QvDocument::readText(dir / "none.xlsx").value(), "");

    ASSERT_EQ(qvTestWritePackage(dir, "nobook.xlsx", "{'a.xml': '<a/>'}"), 0);
    // The unnamed stream is closed at the end of the statement, so the file is complete before it
    // is read.
    std::ofstream(dir / "junk.xlsx") << "not a zip";
    std::ofstream(dir / "plain.txt") << "text";
    // Four different failures: a zip without a workbook, a file that is no zip, a file that was
    // not created, and an extension that is not supported. Both entries must give the same code
    // and message for each.
    for (const char* file : {"nobook.xlsx", "junk.xlsx", "missing.xlsx", "plain.txt"}) {
        const QvResult<std::string> text = QvDocument::readText(dir / file);
        const QvResult<QvDocResult> doc = QvDocument::open(dir / file);
        ASSERT_TRUE(text.isError() && doc.isError()) << file;
        EXPECT_EQ(text.errorCode(), doc.errorCode()) << file;
        EXPECT_EQ(text.errorMessage(), doc.errorMessage()) << file;
    }
}

} // namespace
