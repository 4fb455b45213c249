/*
 * Reads an Excel workbook sheet by sheet and passes the rows that hold text to a RowSink.
 * readWorkbook loads the sheet list, shared strings and formats first, because cells refer to
 * these by index; parseSheet then streams the rows and rowValues turns each into text. TableSink
 * builds records, while TextSink writes Markdown directly, so both entry points share the same
 * parsing. A sink may receive rows from a sheet that later fails, so it must be able to discard
 * them when endSheet reports false.
 */
#include "QvCore/QvString.h"
#include "QvDocument/QvDocument.h"
#include "QvDocument/QvDocumentInternal.h"

#include <algorithm>
#include <cstdio>
#include <map>

using namespace QvDocInternal;

namespace {

struct SheetInfo
{
    std::string name;
    // Part name inside the package, already resolved against "xl/".
    std::string path;
};

using NumFmts = std::map<int, std::string>;

// Writes value even when the text is no number, so callers must use it only after a true result.
bool parseInt(const std::string& text, int& value)
{
    bool ok = false;
    value = str_toInt(text, &ok, 10);
    return ok;
}

// Fills in the custom format codes by id. Without a readable styles part the map stays empty, and
// isDateNumFmt then decides by the id.
void parseNumFmts(QvUnZip& zip, NumFmts& numFmts)
{
    QvDomDocument doc;
    std::string error;
    if (!readXml(zip, "xl/styles.xml", doc, error))
        return;
    for (const QvDomElement& group : childElements(doc.documentElement(), "numFmts")) {
        for (const QvDomElement& fmt : childElements(group, "numFmt")) {
            int id = 0;
            if (parseInt(attrValue(fmt, "numFmtId"), id))
                numFmts[id] = attrValue(fmt, "formatCode");
        }
    }
}

// The position in the result is what a cell's "s" attribute refers to.
std::vector<int> parseCellFormats(QvUnZip& zip)
{
    std::vector<int> formats;
    QvDomDocument doc;
    std::string error;
    if (!readXml(zip, "xl/styles.xml", doc, error))
        return formats;
    for (const QvDomElement& xf : childElements(childElement(doc.documentElement(), "cellXfs"), "xf")) {
        int id = 0;
        // An entry without a valid id still takes its place as 0; skipping it would shift the
        // formats of the cells after it.
        formats.push_back(parseInt(attrValue(xf, "numFmtId"), id) ? id : 0);
    }
    return formats;
}

std::vector<std::string> parseSharedStrings(QvUnZip& zip)
{
    std::vector<std::string> strings;
    std::string error;
    const bool read = readXmlElements(
        zip, "xl/sharedStrings.xml", {"si"},
        [&strings](const QvDomElement& si) {
            std::string text;
            collectTextNodes(si, text);
            // Empty strings are stored too, since cells name a string by its position in this
            // list.
            strings.push_back(std::move(text));
        },
        error);
    // Strings from a part that broke off are dropped, so cells that refer to them come out empty.
    if (!read)
        strings.clear();
    return strings;
}

// The type attribute decides how the stored text is read. Type "s" with the value 3 gives
// sharedStrings[3], and an index outside the list gives an empty cell. A cell with no type, or one
// not handled here, is tried as a number.
std::string cellValue(const QvDomElement& cell, const std::vector<std::string>& sharedStrings,
    const std::vector<int>& cellFormats, const NumFmts& numFmts)
{
    const std::string type = attrValue(cell, "t");
    const QvDomElement v = childElement(cell, "v");
    const std::string raw = v.isNull() ? std::string() : v.text();
    if (type == "inlineStr") {
        const QvDomElement is = childElement(cell, "is");
        std::string text;
        // Without an "is" child, the text is gathered from the cell itself.
        collectTextNodes(is.isNull() ? cell : is, text);
        return text;
    }
    if (type == "s") {
        int index = 0;
        if (parseInt(raw, index) && index >= 0 && index < static_cast<int>(sharedStrings.size()))
            return sharedStrings[static_cast<size_t>(index)];
        return {};
    }
    if (type == "str" || type == "e" || type == "d")
        return raw;
    if (type == "b")
        return raw == "1" || raw == "true" || raw == "TRUE" ? "TRUE" : "FALSE";
    bool ok = false;
    const double number = str_toDouble(raw, &ok);
    // Covers the empty cell as well as text that is not a number; both are passed on unchanged.
    if (!ok)
        return raw;
    int style = 0;
    // The style index leads to a format id, and the id to a custom code if the workbook has one.
    // Built-in ids have no entry in numFmts and are tested with an empty code.
    if (parseInt(attrValue(cell, "s"), style) && style >= 0 && style < static_cast<int>(cellFormats.size())) {
        const int id = cellFormats[static_cast<size_t>(style)];
        const auto code = numFmts.find(id);
        if (isDateNumFmt(id, code == numFmts.end() ? std::string() : code->second)) {
            std::string date = serialToDate(number);
            // A serial that has no date, such as a negative one, is shown as a plain number
            // instead.
            if (!date.empty())
                return date;
        }
    }
    return formatNumber(number);
}

// The cells of one row in column order; the blank ones at its end left out.
std::vector<std::string> rowValues(const QvDomElement& row, const std::vector<std::string>& sharedStrings,
    const std::vector<int>& cellFormats, const NumFmts& numFmts)
{
    const std::vector<QvDomElement> cells = childElements(row, "c");
    // Kept rows hold their values: no room past them.
    std::vector<std::string> values;
    values.reserve(cells.size());
    // Column the next cell goes to when it has no usable reference. With cells A1, C1 and one
    // without a reference, the values land in columns 0, 2 and 3, and column 1 is padded with an
    // empty string.
    size_t position = 0;
    for (const QvDomElement& cell : cells) {
        const std::string ref = attrValue(cell, "r");
        const int column = columnFromRef(ref);
        if (column >= 0)
            position = static_cast<size_t>(column);
        else if (!ref.empty() && ((ref[0] >= 'A' && ref[0] <= 'Z') || (ref[0] >= 'a' && ref[0] <= 'z')))
            continue; // a column past the last one a sheet can have
        // The padding is bounded, because columnFromRef refuses columns past the last one of a
        // sheet.
        if (position > values.size())
            values.resize(position);
        std::string value = cellValue(cell, sharedStrings, cellFormats, numFmts);
        if (position == values.size())
            values.push_back(std::move(value));
        else
            values[position] = std::move(value);
        ++position;
    }
    // Formatted but empty cells at the end would otherwise widen the table.
    while (!values.empty() && values.back().empty())
        values.pop_back();
    return values;
}

// Where the kept rows of the sheets go, sheet by sheet in workbook order.
class RowSink
{
public:
    virtual ~RowSink() = default;
    // Called for each sheet before its rows, even when none follow.
    virtual void beginSheet(const std::string& name) = 0;
    // Hands the values over to the sink. The first row of a sheet becomes the table header.
    virtual void row(std::vector<std::string>&& values) = 0;
    // A sheet that did not read to its end gives nothing: its rows given so far are void.
    virtual void endSheet(bool read) = 0;
};

// The records: per sheet that kept a row, one section holding one table block.
class TableSink : public RowSink
{
public:
    explicit TableSink(QvDocResult& result) : m_result(result) {}

    void beginSheet(const std::string& name) override
    {
        m_name = name;
        // Starts from an empty table, so rows of a sheet that was given up do not reach the next
        // one.
        m_table = QvDocTable();
    }
    void row(std::vector<std::string>&& values) override { m_table.rows.push_back(std::move(values)); }
    void endSheet(bool read) override
    {
        if (!read || m_table.isEmpty())
            return;
        QvDocBlock block;
        block.type = QvDocBlock::Table;
        block.style = "sheet";
        // The Markdown has to be made before the table is moved into the block.
        block.text = m_table.toMarkdown();
        block.table = std::move(m_table);
        QvDocSection section;
        section.name = m_name;
        section.blocks.push_back(std::move(block));
        m_result.sections.push_back(std::move(section));
    }

private:
    // Not owned: the result must outlive the sink.
    QvDocResult& m_result;
    std::string m_name;
    QvDocTable m_table;
};

// The text QvDocResult::text() gives of those records, written as the rows come, none kept.
class TextSink : public RowSink
{
public:
    void beginSheet(const std::string& name) override
    {
        m_name = name;
        // Marks where this sheet's text begins, so endSheet can cut it off again if the sheet
        // fails.
        m_sheetStart = m_text.size();
        m_rows = 0;
    }
    void row(std::vector<std::string>&& values) override
    {
        // The heading waits for the first row, so a sheet without rows leaves no trace. The
        // increment makes m_rows 1 for that row, which is how the call below knows to write it as
        // the header.
        if (m_rows++ == 0 && !m_name.empty()) {
            m_text += "## ";
            m_text += m_name;
            m_text += "\n\n";
        }
        appendMarkdownRow(m_text, values, m_rows == 1);
    }
    void endSheet(bool read) override
    {
        if (!read) {
            m_text.resize(m_sheetStart);
            return;
        }
        if (m_rows == 0)
            return;
        m_text += "\n\n";
        // Counts only sheets that kept a row, and remembers the name of the first for take.
        if (m_sections++ == 0)
            m_firstName = m_name;
    }
    // The section line is the name plus five characters, "## " before it and two line feeds after:
    // 13 in all for "document". It stands at the start of the text, because failed sheets were cut
    // off and empty ones wrote nothing. The text is moved out, so this is to be called once, at
    // the end.
    std::string take()
    {
        // A lone section named "document" has no section line.
        if (m_sections == 1 && m_firstName == "document")
            m_text.erase(0, m_firstName.size() + 5);
        return std::move(m_text);
    }

private:
    std::string m_text;
    std::string m_name;
    std::string m_firstName;
    size_t m_sheetStart = 0;
    size_t m_rows = 0;
    size_t m_sections = 0;
};

void parseSheet(QvUnZip& zip, const SheetInfo& sheet, const std::vector<std::string>& sharedStrings,
    const std::vector<int>& cellFormats, const NumFmts& numFmts, RowSink& sink)
{
    sink.beginSheet(sheet.name);
    std::string error;
    const bool read = readXmlElements(
        zip, sheet.path, {"sheetData", "row"},
        [&](const QvDomElement& row) {
            std::vector<std::string> values = rowValues(row, sharedStrings, cellFormats, numFmts);
            // Rows with nothing but blanks are left out, so row positions in the output do not
            // match those in the sheet.
            if (std::any_of(values.begin(), values.end(), [](const std::string& v) { return !trimmed(v).empty(); }))
                sink.row(std::move(values));
        },
        error);
    // Called whether or not the part could be read, which gives the sink its chance to discard the
    // rows.
    sink.endSheet(read);
}

// Fails only when the workbook part cannot be read or names no sheet. A single unreadable sheet is
// left out, and the others are still delivered.
QvResult<void> readWorkbook(QvUnZip& zip, RowSink& sink)
{
    using Result = QvResult<void>;
    std::map<std::string, std::string> rels;
    readRelationships(zip, "xl/_rels/workbook.xml.rels", "xl/", rels);
    QvDomDocument workbook;
    std::string error;
    if (!readXml(zip, "xl/workbook.xml", workbook, error))
        return Result::Error(1, "not a xlsx file: " + error);
    const std::vector<QvDomElement> sheetElements =
        childElements(childElement(workbook.documentElement(), "sheets"), "sheet");
    if (sheetElements.empty())
        return Result::Error(1, "not a xlsx file: xl/workbook.xml has no <sheet>");
    std::vector<SheetInfo> sheets;
    for (size_t i = 0; i < sheetElements.size(); ++i) {
        SheetInfo info;
        info.name = attrValue(sheetElements[i], "name");
        // A sheet whose relationship is missing falls back to the usual name for its position, so
        // the third sheet is looked for as xl/worksheets/sheet3.xml.
        const auto rel = rels.find(attrValue(sheetElements[i], "r:id"));
        if (rel != rels.end()) {
            info.path = rel->second;
        } else {
            char buf[64];
            std::snprintf(buf, sizeof buf, "xl/worksheets/sheet%d.xml", static_cast<int>(i + 1));
            info.path = buf;
        }
        sheets.push_back(std::move(info));
    }
    const std::vector<std::string> sharedStrings = parseSharedStrings(zip);
    const std::vector<int> cellFormats = parseCellFormats(zip);
    NumFmts numFmts;
    parseNumFmts(zip, numFmts);
    for (const SheetInfo& sheet : sheets)
        parseSheet(zip, sheet, sharedStrings, cellFormats, numFmts, sink);
    return Result::Ok();
}

} // namespace

QvResult<QvDocResult> qvReadXlsx(const std::string& path)
{
    return readPackage(path, "xlsx", [](QvUnZip& zip, QvDocResult& result) {
        TableSink sink(result);
        const QvResult<void> read = readWorkbook(zip, sink);
        if (!read)
            return QvResult<QvDocResult>::Error(read.errorCode(), read.errorMessage());
        // Sheets without kept rows have no section, so the title is the name of the first sheet
        // with content.
        if (!result.sections.empty())
            result.title = result.sections.front().name;
        return QvResult<QvDocResult>::Ok(std::move(result));
    });
}

// Builds no QvDocResult: each row is turned into text and released, which saves holding every
// table in memory.
QvResult<std::string> qvReadXlsxText(const std::string& path)
{
    QvUnZip zip;
    const QvResult<void> opened = zip.open(path);
    if (!opened)
        return QvResult<std::string>::Error(opened.errorCode(), opened.errorMessage());
    TextSink sink;
    const QvResult<void> read = readWorkbook(zip, sink);
    if (!read)
        return QvResult<std::string>::Error(read.errorCode(), read.errorMessage());
    return QvResult<std::string>::Ok(sink.take());
}
