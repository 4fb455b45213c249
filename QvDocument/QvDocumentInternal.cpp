/*
 * Gives the docx and xlsx readers two ways to read a part: readXml builds the whole tree in
 * memory, while readXmlElements feeds the unzipped bytes through a pull reader and keeps one
 * matching element's tree at a time. Both go through hasPart first, which checks the entry and
 * sets the extraction limit. Element names are compared by what follows the colon, so the
 * namespace prefix a file chose does not matter. The lookups accept null nodes and answer with
 * empty results, which lets callers chain them. The conversions of paths, cell references, dates
 * and cell text keep no state.
 */
#include "QvDocument/QvDocumentInternal.h"

#include "QvCore/QvString.h"
#include "QvCore/QvXmlStreamReader.h"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace QvDocInternal {

namespace {

// Index of the last column a sheet can have (XFD).
constexpr int kLastColumn = 16383;

bool isColumnLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The local name as a view: the walks compare names of every element without allocating.
std::string_view localView(std::string_view qualifiedName)
{
    // Cuts at the first colon: "w:tab" gives "tab", and a name without a prefix comes back whole.
    // The view points into the argument, which must outlive it.
    const size_t colon = qualifiedName.find(':');
    return colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only A to Z, so the bytes of other characters must match exactly, whatever the locale.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

// Expects seconds within one day, as secondsOfDay gives them: 45296 becomes "12:34:56".
std::string clockText(int seconds)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return buf;
}

int secondsOfDay(double fraction)
{
    const double s = std::floor(fraction * 86400 + 0.5);
    // Rounding can reach 86400 for a fraction just below 1. The cap keeps that at 23:59:59, as the
    // date beside it is not moved on to the next day.
    return s > 86399 ? 86399 : static_cast<int>(s);
}

// The cell with "|" escaped, line feeds as "<br>", tabs as blanks and carriage returns dropped.
void appendCell(std::string& out, const std::string& text)
{
    // A raw "|" or line feed would end the cell or the row in a pipe table. The text "a|b",
    // carriage return, line feed, "c" comes out as "a\|b<br>c".
    for (char c : text) {
        if (c == '|')
            out += "\\|";
        else if (c == '\n')
            out += "<br>";
        else if (c == '\t')
            out += ' ';
        else if (c != '\r')
            out += c;
    }
}

} // namespace

std::string localName(const std::string& qualifiedName) { return std::string(localView(qualifiedName)); }

namespace {

bool hasPart(QvUnZip& zip, const std::string& partName, std::string& error)
{
    if (!zip.contains(partName)) {
        error = "missing zip entry: " + partName;
        return false;
    }
    // Set again for each part, because a caller may have given the same archive another limit, as
    // the docx reader does for pictures.
    zip.setMemoryExtractLimit(kPartSizeLimit);
    return true;
}

// Copies the name and attributes out of the reader's current token, so it has to run before the
// next readNext call.
QvDomNodeDataPtr elementOf(const QvXmlStreamReader& reader)
{
    auto element = std::make_shared<QvDomNodeData>(QvDomKind::Element, reader.name());
    for (const auto& [name, value] : reader.attributes()) {
        auto attr = std::make_shared<QvDomNodeData>(QvDomKind::Attribute, name, value);
        attr->parent = element;
        element->attributes.push_back(std::move(attr));
    }
    return element;
}

void appendChild(const QvDomNodeDataPtr& parent, QvDomNodeDataPtr child)
{
    child->parent = parent;
    parent->children.push_back(std::move(child));
}

} // namespace

bool readXml(QvUnZip& zip, const std::string& partName, QvDomDocument& doc, std::string& error)
{
    if (!hasPart(zip, partName, error))
        return false;
    QvResult<QvByteArray> bytes = zip.extractToMemory(partName);
    if (!bytes) {
        error = "extract " + partName + " failed: " + bytes.errorMessage();
        return false;
    }
    std::string message;
    // The bytes are copied with their explicit size, so the length does not depend on a
    // terminating zero.
    if (!doc.setContent(std::string(bytes.value().constData(), bytes.value().size()), &message)) {
        error = "parse " + partName + " failed: " + message;
        return false;
    }
    return true;
}

bool readXmlElements(QvUnZip& zip, const std::string& partName, const std::vector<std::string>& path,
    const std::function<void(const QvDomElement&)>& each, std::string& error)
{
    // An empty path is refused up front, since path[entered] below needs at least one name.
    if (path.empty() || !hasPart(zip, partName, error))
        return false;
    QvXmlStreamReader reader;
    // The steps of path entered (each at the depth of its place in path, below the root) and
    // whether a step's first match has been seen; the tree of a last-step element being built.
    size_t entered = 0;
    // Steps before the last follow childElement, which takes the first match; the flag keeps a
    // later sibling of the same name from being entered. The last step never sets its flag, as
    // each of its matches is delivered.
    std::vector<bool> seen(path.size(), false);
    // Holds the chain of open elements, from the one to be delivered down to the innermost. Empty
    // means the reader is between deliveries and the path is being matched.
    std::vector<QvDomNodeDataPtr> building;
    // Consumes the tokens available so far. Its state lives outside the lambda because an element
    // can be split over several chunks. False tells the extraction to stop, since the XML is
    // broken.
    const auto drain = [&]() {
        for (;;) {
            const QvXmlStreamReader::Token token = reader.readNext();
            switch (token) {
            case QvXmlStreamReader::NeedData:
            case QvXmlStreamReader::EndDocument: return true;
            case QvXmlStreamReader::Invalid: return false;
            case QvXmlStreamReader::StartElement:
                if (!building.empty()) {
                    QvDomNodeDataPtr element = elementOf(reader);
                    appendChild(building.back(), element);
                    // The element is already linked into its parent; the stack entry marks it as
                    // the one that receives the children that follow.
                    building.push_back(std::move(element));
                } else if (reader.depth() == static_cast<int>(entered) + 2
                    && localView(reader.name()) == path[entered]) {
                    // The root is at depth 1. For {"sheetData", "row"}, sheetData is looked for at
                    // depth 2 while entered is 0, and row at depth 3 once entered is 1. A row
                    // nested anywhere else fails the depth test.
                    if (entered + 1 == path.size())
                        building.push_back(elementOf(reader));
                    else if (!seen[entered])
                        seen[entered++] = true;
                }
                break;
            case QvXmlStreamReader::EndElement:
                if (!building.empty()) {
                    // The last pop completes the tree and hands it over. Inner elements need
                    // nothing more, as their parent holds them. Once `done` goes out of scope this
                    // function keeps no part of the tree, so memory stays near the size of one
                    // element.
                    QvDomNodeDataPtr done = std::move(building.back());
                    building.pop_back();
                    if (building.empty())
                        each(QvDomElement(done));
                } else if (entered > 0 && reader.depth() == static_cast<int>(entered)) {
                    // Steps back out of the path, while seen stays set: a second sheetData after
                    // the first is not entered.
                    --entered;
                }
                break;
            case QvXmlStreamReader::Characters:
            case QvXmlStreamReader::CData:
                // Text outside an element being built is dropped, so a large part costs nothing
                // for what the caller did not ask for.
                if (!building.empty())
                    appendChild(building.back(),
                        std::make_shared<QvDomNodeData>(
                            token == QvXmlStreamReader::CData ? QvDomKind::CDATASection : QvDomKind::Text,
                            std::string(), reader.text()));
                break;
            }
        }
    };
    QvResult<void> read = zip.extractToSink(partName, [&](const char* data, int size) {
        reader.addData(data, static_cast<size_t>(size));
        return drain();
    });
    if (read) {
        // Says that no more input comes, so the second drain can deal with what is still pending
        // and a document cut short shows up as a reader error. The result of drain is not needed,
        // as errorString is checked next.
        reader.finish();
        drain();
    }
    // Checked before the extraction result, so that a parse error that made drain stop the
    // extraction is reported as a parse error.
    if (!reader.errorString().empty()) {
        error = "parse " + partName + " failed: " + reader.errorString();
        return false;
    }
    if (!read) {
        error = "extract " + partName + " failed: " + read.errorMessage();
        return false;
    }
    return true;
}

// Looks for the exact qualified name first, then for the same local name under another prefix and
// without regard to ASCII case. Asking for "val" thus finds "w:val", and asking for "r:id" prefers
// "r:id" to a plain "id". A missing attribute and an empty one both give an empty string.
std::string attrValue(const QvDomElement& element, const std::string& name)
{
    if (element.isNull())
        return {};
    const std::vector<QvDomNodeDataPtr>& attributes = element.record()->attributes;
    for (const QvDomNodeDataPtr& attr : attributes) {
        if (attr->name == name) {
            if (!attr->value.empty())
                return attr->value;
            // An exact match with an empty value falls through to the looser search, where another
            // prefix may carry a value.
            break;
        }
    }
    const std::string_view wanted = localView(name);
    for (const QvDomNodeDataPtr& attr : attributes) {
        if (equalsIgnoringAsciiCase(localView(attr->name), wanted))
            return attr->value;
    }
    return {};
}

// Looks at direct children, in document order. An empty name selects every child element, which
// the docx reader uses to see paragraphs and tables in sequence.
std::vector<QvDomElement> childElements(const QvDomNode& node, const std::string& name)
{
    std::vector<QvDomElement> out;
    if (node.isNull())
        return out;
    const std::string_view wanted = localView(name);
    for (const QvDomNodeDataPtr& child : node.record()->children) {
        if (child->kind == QvDomKind::Element && (name.empty() || localView(child->name) == wanted))
            out.emplace_back(child);
    }
    return out;
}

// Gives a null element when nothing matches. childElements and attrValue accept that, so chained
// lookups need no check at each step.
QvDomElement childElement(const QvDomNode& node, const std::string& name)
{
    std::vector<QvDomElement> all = childElements(node, name);
    return all.empty() ? QvDomElement() : all.front();
}

// Walks the subtree in document order and appends to out without clearing it. The children of a
// match are searched too, so nested matches are found as well.
void findElements(const QvDomNode& node, const std::string& name, std::vector<QvDomElement>& out)
{
    if (node.isNull())
        return;
    const std::string_view wanted = localView(name);
    for (const QvDomNodeDataPtr& child : node.record()->children) {
        if (child->kind != QvDomKind::Element)
            continue;
        if (localView(child->name) == wanted)
            out.emplace_back(child);
        findElements(QvDomNode(child), name, out);
    }
}

QvDomElement findElement(const QvDomNode& node, const std::string& name)
{
    std::vector<QvDomElement> all;
    findElements(node, name, all);
    return all.empty() ? QvDomElement() : all.front();
}

namespace {

// The text walk both kinds of text share: text nodes and "t" elements give their text, the
// other elements go to `element`, which either handles one (true) or has the walk descend.
template <typename Element>
void walkText(const QvDomNode& node, std::string& out, const Element& element)
{
    if (node.isNull())
        return;
    for (const QvDomNodeDataPtr& child : node.record()->children) {
        if (child->kind == QvDomKind::Text) {
            out += child->value;
            continue;
        }
        if (child->kind != QvDomKind::Element)
            continue;
        const std::string_view local = localView(child->name);
        // A "t" element is taken whole and not walked into, so its text is not added twice.
        if (local == "t")
            out += QvDomElement(child).text();
        else if (!element(local))
            walkText(QvDomNode(child), out, element);
    }
}

} // namespace

// Joins the runs of a rich string without a separator: runs holding "Ab" and "c" give "Abc".
void collectTextNodes(const QvDomNode& node, std::string& out)
{
    // Phonetic guides are skipped with what they hold.
    walkText(node, out, [](std::string_view local) { return local == "rPh" || local == "phoneticPr"; });
}

// Turns tab and break elements into characters. Field instructions and deleted text are reported
// as handled without output, which leaves them out; other elements, such as runs and hyperlinks,
// are descended into.
void collectParagraphText(const QvDomNode& node, std::string& out)
{
    walkText(node, out, [&out](std::string_view local) {
        if (local == "tab")
            out += '\t';
        else if (local == "br" || local == "cr")
            out += '\n';
        else
            return local == "instrText" || local == "delText";
        return true;
    });
}

// A target with a leading slash counts from the package root, others from baseDir, which must end
// in a slash. With "word/", the target "../media/./a.png" gives "media/a.png", and "media/a.png"
// gives "word/media/a.png".
std::string resolveTarget(const std::string& baseDir, const std::string& target)
{
    std::string t = target;
    for (char& c : t) {
        if (c == '\\')
            c = '/';
    }
    const std::string path = !t.empty() && t[0] == '/' ? t.substr(1) : baseDir + t;
    std::vector<std::string> segments;
    size_t start = 0;
    // The last segment has no slash after it, so slash is set to the end of the path; start then
    // passes the size and ends the loop.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string seg = path.substr(start, slash - start);
        if (seg == "..") {
            // A ".." at the package root is ignored, so the result cannot climb above it.
            if (!segments.empty())
                segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        start = slash + 1;
    }
    std::string out;
    for (const std::string& seg : segments) {
        if (!out.empty())
            out += '/';
        out += seg;
    }
    return out;
}

QvResult<QvDocResult> readPackage(const std::string& path, const std::string& format,
    const std::function<QvResult<QvDocResult>(QvUnZip&, QvDocResult&)>& read)
{
    QvUnZip zip;
    QvResult<void> opened = zip.open(path);
    if (!opened)
        return QvResult<QvDocResult>::Error(opened.errorCode(), opened.errorMessage());
    QvDocResult result;
    result.format = format;
    // The result is passed by reference, and read may move it into its return value.
    return read(zip, result);
}

void readRelationships(
    QvUnZip& zip, const std::string& relsPart, const std::string& baseDir, std::map<std::string, std::string>& rels)
{
    QvDomDocument doc;
    std::string error;
    if (!readXml(zip, relsPart, doc, error))
        return;
    for (const QvDomElement& rel : childElements(doc.documentElement(), "Relationship")) {
        const std::string id = attrValue(rel, "Id");
        const std::string target = attrValue(rel, "Target");
        if (id.empty() || target.empty() || attrValue(rel, "TargetMode") == "External")
            continue;
        // When an Id occurs twice, the later relationship replaces the earlier one.
        rels[id] = resolveTarget(baseDir, target);
    }
}

// Reads the letters as a base 26 number with digits 1 to 26 and shifts it to start at zero: "A1"
// gives 0, and "AB12" gives 1 * 26 + 2 - 1 = 27. The row digits are ignored. A reference that does
// not begin with a letter also gives -1, so callers that must tell the cases apart look at the
// first character.
int columnFromRef(const std::string& ref)
{
    if (ref.empty() || !isColumnLetter(ref[0]))
        return -1;
    int value = 0;
    for (char c : ref) {
        if (!isColumnLetter(c))
            break;
        value = value * 26 + (c >= 'a' ? c - 'a' : c - 'A') + 1;
        // Tested after each letter, so value stays small however long the run of letters is.
        if (value - 1 > kLastColumn)
            return -1;
    }
    return value - 1;
}

// Gives a time for serials below 1, otherwise a date, followed by the time if there is one:
// 45292.75 gives "2024-01-01 18:00:00". An empty result means there is no date to show, and the
// caller falls back to the number.
std::string serialToDate(double serial)
{
    // Written as a negation so that NaN is turned away along with negative values.
    if (!(serial >= 0))
        return {};
    if (serial < 1)
        return clockText(secondsOfDay(serial));
    // Far beyond the year 9999 a day count no longer fits the calendar arithmetic.
    if (serial >= 2147483648.0)
        return {};
    const double whole = std::floor(serial);
    // Days from 1899-12-30 moved to days from 1970-01-01, then the civil-from-days conversion.
    int64_t z = static_cast<int64_t>(whole) - 25569 + 719468;
    // Years here start in March, which puts the leap day last. For 45292, z is 739191, era 5, doe
    // 8706, yoe 23, doy 306 and mp 10, hence day 1 of month 1.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year:
    // 2023 becomes 2024 in the example above.
    if (m <= 2)
        ++y;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(y), m, d);
    std::string out = buf;
    // Midnight, or a fraction that rounds to zero seconds, leaves the date without a time.
    const int seconds = secondsOfDay(serial - whole);
    if (seconds > 0)
        out += " " + clockText(seconds);
    return out;
}

bool isDateNumFmt(int numFmtId, const std::string& formatCode)
{
    // These ids are answered without looking at the code, because files commonly use built-in
    // formats without listing a formatCode for them.
    if ((numFmtId >= 14 && numFmtId <= 22) || (numFmtId >= 27 && numFmtId <= 36) || (numFmtId >= 45 && numFmtId <= 47)
        || (numFmtId >= 50 && numFmtId <= 58))
        return true;
    // Collects the code without its literal parts, whose letters say nothing about the format.
    // [Red]0.00" days" is reduced to 0.00 and is no date, while yyyy\-mm\-dd is reduced to
    // yyyymmdd and is one.
    std::string reduced;
    for (size_t i = 0; i < formatCode.size(); ++i) {
        const char c = formatCode[i];
        if (c == '"') {
            // An unclosed quote or bracket drops the rest of the code.
            const size_t close = formatCode.find('"', i + 1);
            i = close == std::string::npos ? formatCode.size() : close;
        } else if (c == '[') {
            const size_t close = formatCode.find(']', i + 1);
            i = close == std::string::npos ? formatCode.size() : close;
        } else if (c == '*' || c == '\\' || c == '_') {
            // These characters apply to the one after them, so both are skipped.
            ++i;
        } else {
            reduced += lowerAscii(c);
        }
    }
    return reduced.find_first_of("ydhs") != std::string::npos;
}

std::string formatNumber(double value)
{
    char buf[64];
    // The bound keeps the cast within the range of long long and sends infinity to the other
    // branch. So 42.0 prints as "42", while 0.1 + 0.2 prints as "0.3" because ten significant
    // digits hide the binary rounding.
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
    else
        std::snprintf(buf, sizeof buf, "%.10g", value);
    return buf;
}

std::string markdownCell(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    appendCell(out, text);
    return out;
}

// Writes as many cells as the row has, without padding short rows. The header row "a", "b" gives
// "| a | b |" and then "| --- | --- |", each on its own line.
void appendMarkdownRow(std::string& out, const std::vector<std::string>& row, bool header)
{
    out += '|';
    for (const std::string& cell : row) {
        out += ' ';
        appendCell(out, cell);
        out += " |";
    }
    if (header) {
        out += "\n|";
        for (size_t i = 0; i < row.size(); ++i)
            out += " --- |";
    }
    out += '\n';
}

std::string trimmed(const std::string& text) { return str_trimmed(text); }

std::string trimmedRight(const std::string& text)
{
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
        --end;
    return text.substr(0, end);
}

std::string fileExt(const std::string& path)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return {};
    const std::string ext = path.substr(dot + 1);
    // A slash after the last dot means the dot was in a directory name: "a.b/file" has no
    // extension, while "media/Image1.PNG" gives "png".
    if (ext.find_first_of("/\\") != std::string::npos)
        return {};
    return str_toLower(ext);
}

} // namespace QvDocInternal
