/*
 * Turns comma-separated text into rows of cells. Reading a file loads all its bytes and passes
 * them to the parser, which cuts the text at each newline, drops lines without content and splits
 * the rest with a quote-aware scan. Lines are cut before quotes are looked at, so a quoted cell
 * ends with its line.
 */
#include "QvDocument/QvCsv.h"

#include "QvCore/QvFile.h"

#include <algorithm>

namespace {

bool isCsvBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string csvTrim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isCsvBlank(s[b]))
        ++b;
    while (e > b && isCsvBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// The input "a,""b""",c gives two cells, a,"b" and c: inside quotes a comma is plain text and a
// doubled quote stands for one. Quotes may open mid-cell, and trimming also applies to quoted
// content.
std::vector<std::string> parseLine(const std::string& line)
{
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (i + 1 == line.size()) {
                break;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(csvTrim(field));
            field.clear();
        } else {
            field += c;
        }
    }
    row.push_back(csvTrim(field));
    return row;
}

} // namespace

QvCsvRows qvParseCsv(const std::string& text)
{
    QvCsvRows rows;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::string t = csvTrim(line);
        if (t.empty() || t[0] == '#')
            continue;
        std::vector<std::string> row = parseLine(line);
        // A line such as ",," parses to three empty cells and is dropped here.
        if (std::any_of(row.begin(), row.end(), [](const std::string& f) { return !f.empty(); }))
            rows.push_back(std::move(row));
    }
    return rows;
}

QvResult<QvCsvRows> qvReadCsv(const std::string& path)
{
    QvFile file;
    if (!file.open(path, "rb"))
        return QvResult<QvCsvRows>::Error(1, "read csv failed: " + path);
    const QvByteArray bytes = file.readAll();
    return QvResult<QvCsvRows>::Ok(qvParseCsv(std::string(bytes.constData(), bytes.size())));
}
