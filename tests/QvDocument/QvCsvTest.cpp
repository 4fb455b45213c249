// The CSV reader against a table of texts and against Python's csv module on well-formed files.
#include "QvDocument/QvCsv.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <json/json.h>

namespace {

struct CsvCase
{
    const char* what;
    std::string text;
    QvCsvRows rows;
};

TEST(QvCsv, ParsesTheTableOfCases)
{
    const std::vector<CsvCase> cases = {
        {"empty", "", {}},
        {"blank and comment lines", "\n  \t\r\n# a,b\n   # c\n", {}},
        {"last line without line feed", "a,b\nc", {{"a", "b"}, {"c"}}},
        {"CRLF as LF", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"commas and blanks only", " , ,\t,\n", {}},
        {"one field among empty ones", ",x,\n", {{"", "x", ""}}},
        {"doubled quote and comma in quotes", "\"a \"\"q\"\", b\",c\n", {{"a \"q\", b", "c"}}},
        {"quoted field trimmed", "  \" a \"  ,b\n", {{"a", "b"}}},
        {"quoted and unquoted pieces join", "ab\"c,d\"e,f\n", {{"abc,de", "f"}}},
        {"unterminated quote takes the rest", "a,\"b,c,d\n", {{"a", "b,c,d"}}},
        {"quote as last byte ends the scan", "a,\"b\"\n", {{"a", "b"}}},
        {"BOM stays in first field", "\xEF\xBB\xBF#x,y\n", {{"\xEF\xBB\xBF#x", "y"}}},
        {"hash after the first byte is text", "a#b,#c\n", {{"a#b", "#c"}}},
        {"ragged rows keep their lengths", "a\nb,c,d\ne,f\n", {{"a"}, {"b", "c", "d"}, {"e", "f"}}},
        {"quoted field cannot span lines", "\"a\nb\"\n", {{"a"}, {"b"}}},
    };
    for (const CsvCase& c : cases)
        EXPECT_EQ(qvParseCsv(c.text), c.rows) << c.what;
}

TEST(QvCsv, ReadsFilesAndNamesAMissingOne)
{
    QvTestTempDir dir;
    dir.save("empty.csv", "");
    QvResult<QvCsvRows> empty = qvReadCsv(dir / "empty.csv");
    ASSERT_TRUE(empty.isOk());
    EXPECT_TRUE(empty.value().empty());

    QvResult<QvCsvRows> missing = qvReadCsv(dir / "none.csv");
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.errorCode(), 1);
    EXPECT_EQ(missing.errorMessage(), "read csv failed: " + dir / "none.csv");
}

// Python writes the files and says what its csv module reads; on fields without line feeds and
// without blanks at their ends both readers must agree (ours trims, splits lines first and keeps
// a BOM, which Python's reader does too when the file is read as UTF-8 without "-sig").
TEST(QvCsv, AgreesWithPythonsCsvModule)
{
    QvTestTempDir dir;
    ASSERT_EQ(dir.python(R"PY(
import csv, json
rows = [["名前", "value, with comma", 'say "hi"'], ["1", "", "x"], ["only"], ["a", "b", "c", "d"]]
for name, end, bom in [("lf.csv", "\n", ""), ("crlf.csv", "\r\n", ""), ("bom.csv", "\r\n", "\ufeff")]:
    with open(name, "w", newline="", encoding="utf-8") as f:
        f.write(bom)
        csv.writer(f, lineterminator=end, quoting=csv.QUOTE_MINIMAL).writerows(rows)
    with open(name, newline="", encoding="utf-8") as f:
        json.dump(list(csv.reader(f)), open(name + ".json", "w"), ensure_ascii=False)
)PY"),
        0);
    for (const char* name : {"lf.csv", "crlf.csv", "bom.csv"}) {
        Json::Value expected;
        ASSERT_TRUE(Json::Reader().parse(dir.load(std::string(name) + ".json"), expected)) << name;
        QvCsvRows rows;
        for (const Json::Value& row : expected) {
            rows.emplace_back();
            for (const Json::Value& cell : row)
                rows.back().push_back(cell.asString());
        }
        QvResult<QvCsvRows> ours = qvReadCsv(dir / name);
        ASSERT_TRUE(ours.isOk()) << name;
        EXPECT_EQ(ours.value(), rows) << name;
    }
}

} // namespace
