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
    std::string path;
};

using NumFmts = std::map<int, std::string>;

bool parseInt(const std::string& text, int& value)
{
    bool ok = false;
    value = str_toInt(text, &ok, 10);
    return ok;
}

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

std::vector<int> parseCellFormats(QvUnZip& zip)
{
    std::vector<int> formats;
    QvDomDocument doc;
    std::string error;
    if (!readXml(zip, "xl/styles.xml", doc, error))
        return formats;
    for (const QvDomElement& xf : childElements(childElement(doc.documentElement(), "cellXfs"), "xf")) {
        int id = 0;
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
            strings.push_back(std::move(text));
        },
        error);
    if (!read)
        strings.clear();
    return strings;
}

std::string cellValue(const QvDomElement& cell, const std::vector<std::string>& sharedStrings,
    const std::vector<int>& cellFormats, const NumFmts& numFmts)
{
    const std::string type = attrValue(cell, "t");
    const QvDomElement v = childElement(cell, "v");
    const std::string raw = v.isNull() ? std::string() : v.text();
    if (type == "inlineStr") {
        const QvDomElement is = childElement(cell, "is");
        std::string text;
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
    if (!ok)
        return raw;
    int style = 0;
    if (parseInt(attrValue(cell, "s"), style) && style >= 0 && style < static_cast<int>(cellFormats.size())) {
        const int id = cellFormats[static_cast<size_t>(style)];
        const auto code = numFmts.find(id);
        if (isDateNumFmt(id, code == numFmts.end() ? std::string() : code->second)) {
            std::string date = serialToDate(number);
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
    std::vector<std::string> values;
    size_t position = 0;
    for (const QvDomElement& cell : childElements(row, "c")) {
        const std::string ref = attrValue(cell, "r");
        const int column = columnFromRef(ref);
        if (column >= 0)
            position = static_cast<size_t>(column);
        else if (!ref.empty() && ((ref[0] >= 'A' && ref[0] <= 'Z') || (ref[0] >= 'a' && ref[0] <= 'z')))
            continue; // a column past the last one a sheet can have
        if (position > values.size())
            values.resize(position);
        std::string value = cellValue(cell, sharedStrings, cellFormats, numFmts);
        if (position == values.size())
            values.push_back(std::move(value));
        else
            values[position] = std::move(value);
        ++position;
    }
    while (!values.empty() && values.back().empty())
        values.pop_back();
    return values;
}

void parseSheet(QvUnZip& zip, const SheetInfo& sheet, const std::vector<std::string>& sharedStrings,
    const std::vector<int>& cellFormats, const NumFmts& numFmts, QvDocResult& result)
{
    QvDocTable table;
    std::string error;
    const bool read = readXmlElements(
        zip, sheet.path, {"sheetData", "row"},
        [&](const QvDomElement& row) {
            std::vector<std::string> values = rowValues(row, sharedStrings, cellFormats, numFmts);
            if (std::any_of(values.begin(), values.end(), [](const std::string& v) { return !trimmed(v).empty(); }))
                table.rows.push_back(std::move(values));
        },
        error);
    if (!read || table.isEmpty())
        return;
    QvDocBlock block;
    block.type = QvDocBlock::Table;
    block.style = "sheet";
    block.text = table.toMarkdown();
    block.table = std::move(table);
    QvDocSection section;
    section.name = sheet.name;
    section.blocks.push_back(std::move(block));
    result.sections.push_back(std::move(section));
}

QvResult<QvDocResult> readWorkbook(QvUnZip& zip, QvDocResult& result)
{
    using Result = QvResult<QvDocResult>;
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
        parseSheet(zip, sheet, sharedStrings, cellFormats, numFmts, result);
    if (!result.sections.empty())
        result.title = result.sections.front().name;
    return Result::Ok(std::move(result));
}

} // namespace

QvResult<QvDocResult> qvReadXlsx(const std::string& path) { return readPackage(path, "xlsx", readWorkbook); }
