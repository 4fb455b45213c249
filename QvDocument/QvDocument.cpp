/*
 * Holds the conversions around the document records: JSON to records and back, records to plain
 * text or Markdown, and the choice of a reader for a path. Loading from JSON is lenient, replacing
 * members of the wrong type with defaults, while opening a path reports errors through the result.
 * Image blocks refer to the document's image list by position, so the order and count of that list
 * must be kept. Both renderings go through one walk and take a table's output from its block text,
 * not from its rows.
 */
#include "QvDocument/QvDocument.h"

#include "QvCore/QvFile.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvString.h"
#include "QvDocument/QvDocumentInternal.h"

#include <climits>
#include <cstdlib>

namespace {

// Level 0 or below means body text and gives no marks; levels above 6 are cut to 6, the deepest
// Markdown heading, so 9 gives six marks and a space.
std::string headingMarks(int level)
{
    if (level <= 0)
        return {};
    return std::string(static_cast<size_t>(level > 6 ? 6 : level), '#') + " ";
}

// The value must be an object or null, since JsonCpp's const lookup asserts on other types;
// callers check this first. A missing name yields a null value, which ends up as an empty string.
std::string stringMember(const Json::Value& object, const char* name)
{
    const Json::Value& v = object[name];
    return v.isString() ? v.asString() : std::string();
}

// Elements of an array member; anything else reads as no elements.
const Json::Value& arrayMember(const Json::Value& object, const char* name)
{
    // Static, because the function returns a reference that callers iterate over after it has
    // returned.
    static const Json::Value empty(Json::arrayValue);
    if (!object.isObject())
        return empty;
    const Json::Value& v = object[name];
    return v.isArray() ? v : empty;
}

int intMemberOr(const Json::Value& object, const char* name, int fallback)
{
    const Json::Value& v = object[name];
    if (v.isInt())
        return v.asInt();
    // The range is tested before the cast, as converting an out-of-range double to int is
    // undefined. 2.7 becomes 2, while 3e9 gives the fallback.
    if (v.isNumeric() && v.asDouble() >= INT_MIN && v.asDouble() <= INT_MAX)
        return static_cast<int>(v.asDouble());
    return fallback;
}

// The real path of file when it lies inside dir (itself resolved), else empty.
std::string insideDir(const std::string& file, const std::string& dir)
{
    // Both paths are resolved first, so that ".." parts and symbolic links are gone before the
    // comparison. realpath returns null for a path that does not exist, which leaves the result
    // empty; free accepts that null.
    char* realDir = ::realpath(dir.c_str(), nullptr);
    char* realFile = ::realpath(file.c_str(), nullptr);
    std::string out;
    if (realDir && realFile) {
        // The added slash makes the prefix end at a directory boundary: with /tmp/img as the
        // directory, /tmp/img2/a.png does not match.
        const std::string d = std::string(realDir) + "/";
        const std::string f = realFile;
        if (f.compare(0, d.size(), d) == 0)
            out = f;
    }
    std::free(realDir);
    std::free(realFile);
    return out;
}

// Returns the file's bytes, or an empty array when the path is refused or cannot be opened; the
// caller cannot tell these cases from an empty file. Without an image directory the path is opened
// as given.
QvByteArray readImageFile(const std::string& path, const std::string& imageDir)
{
    std::string target = path;
    if (!imageDir.empty()) {
        // A relative path names a file of the image directory, as the backend's working
        // directory is not that directory.
        const std::string candidate = !path.empty() && path[0] != '/' ? imageDir + "/" + path : path;
        target = insideDir(candidate, imageDir);
        if (target.empty())
            return {};
    }
    QvFile file;
    if (!file.open(target, "rb"))
        return {};
    return file.readAll();
}

// Builds one block from its JSON. An unknown type is read as text, and a value that is not an
// object gives a default block, so the number of blocks still matches the input.
QvDocBlock blockFromJson(const Json::Value& b)
{
    QvDocBlock block;
    if (!b.isObject())
        return block;
    const std::string type = stringMember(b, "type");
    block.type = type == "image" ? QvDocBlock::Image : type == "table" ? QvDocBlock::Table : QvDocBlock::Text;
    block.style = stringMember(b, "style");
    block.level = intMemberOr(b, "level", 0);
    const Json::Value& box = b["bbox"];
    // A box needs exactly four entries, otherwise it stays all zero; a single entry that is not a
    // number becomes 0 and the others are kept.
    if (box.isArray() && box.size() == 4) {
        for (Json::ArrayIndex i = 0; i < 4; ++i)
            block.bbox[i] = box[i].isNumeric() ? box[i].asDouble() : 0.0;
    }
    if (block.type == QvDocBlock::Table) {
        for (const Json::Value& row : arrayMember(b, "rows")) {
            std::vector<std::string> cells;
            if (row.isArray()) {
                for (const Json::Value& cell : row)
                    cells.push_back(cell.isString() ? cell.asString() : std::string());
            }
            block.table.rows.push_back(std::move(cells));
        }
        // A "markdown" member wins over the rows, even when it is not a string and so reads as
        // empty. Only without that member is the text built from the rows just read.
        block.text = b.isMember("markdown") ? stringMember(b, "markdown") : block.table.toMarkdown();
    } else if (block.type == QvDocBlock::Image) {
        block.imageIndex = intMemberOr(b, "image", -1);
        // For an image the text holds its name, which rendering falls back on when the index
        // matches no image.
        block.text = stringMember(b, "name");
    } else {
        block.text = stringMember(b, "text");
    }
    return block;
}

// The walk text() and markdown() share; they differ in the title and the image lines. The text
// is sized once for the blocks' own and appended to in place: a large table is copied once.
std::string render(const QvDocResult& doc, bool markdown)
{
    // The additions cover the marks around each piece: 4 for "# " and two newlines, 5 for "## "
    // and two newlines, and 16 as a bound per block, where a level 6 heading needs 9. Image names
    // taken from the image list are not counted, so this is an estimate and the string can still
    // grow.
    size_t size = doc.title.size() + 4;
    for (const QvDocSection& section : doc.sections) {
        size += section.name.size() + 5;
        for (const QvDocBlock& block : section.blocks)
            size += block.text.size() + 16;
    }
    std::string out;
    out.reserve(size);
    if (markdown && !doc.title.empty())
        out += "# " + doc.title + "\n\n";
    // A single section called "document" is only a wrapper around the whole content, so its name
    // is not printed as a heading.
    const bool lone = doc.sections.size() == 1 && doc.sections[0].name == "document";
    for (const QvDocSection& section : doc.sections) {
        if (!section.name.empty() && !lone)
            out += "## " + section.name + "\n\n";
        for (const QvDocBlock& block : section.blocks) {
            switch (block.type) {
            case QvDocBlock::Text:
                out += headingMarks(block.level);
                out += QvDocInternal::trimmedRight(block.text);
                out += "\n\n";
                break;
            case QvDocBlock::Image: {
                std::string name = block.text;
                // The index may come from outside JSON, or be -1 for no image, so it is checked
                // before the list is accessed.
                if (block.imageIndex >= 0 && block.imageIndex < static_cast<int>(doc.images.size()))
                    name = doc.images[static_cast<size_t>(block.imageIndex)].name;
                out += markdown ? "![" + name + "]()\n\n" : "[图片: " + name + "]\n\n";
                break;
            }
            case QvDocBlock::Table:
                out += block.text;
                out += "\n\n";
                break;
            }
        }
    }
    return out;
}

} // namespace

std::string QvDocTable::toMarkdown() const
{
    if (rows.empty())
        return {};
    std::string out;
    for (size_t r = 0; r < rows.size(); ++r)
        QvDocInternal::appendMarkdownRow(out, rows[r], r == 0);
    return out;
}

int QvDocResult::blockCount() const
{
    int n = 0;
    for (const QvDocSection& s : sections)
        n += static_cast<int>(s.blocks.size());
    return n;
}

// Builds the tree from the inside out: each block, section and image is completed before it is
// appended, because append stores a copy and later changes to the local value would be lost.
// Style, level and box are left out when they hold no useful value, and loading then supplies the
// defaults.
Json::Value QvDocResult::toJson(bool includeImageData) const
{
    Json::Value root(Json::objectValue);
    root["format"] = format;
    root["title"] = title;
    Json::Value& secs = root["sections"] = Json::Value(Json::arrayValue);
    for (const QvDocSection& section : sections) {
        Json::Value s(Json::objectValue);
        s["name"] = section.name;
        Json::Value& blocks = s["blocks"] = Json::Value(Json::arrayValue);
        for (const QvDocBlock& block : section.blocks) {
            Json::Value b(Json::objectValue);
            b["type"] = block.type == QvDocBlock::Image ? "image" : block.type == QvDocBlock::Table ? "table" : "text";
            if (!block.style.empty())
                b["style"] = block.style;
            if (block.level > 0)
                b["level"] = block.level;
            if (block.type == QvDocBlock::Image) {
                b["image"] = block.imageIndex;
                if (block.imageIndex >= 0 && block.imageIndex < static_cast<int>(images.size()))
                    b["name"] = images[static_cast<size_t>(block.imageIndex)].name;
            } else if (block.type == QvDocBlock::Table) {
                Json::Value& rows = b["rows"] = Json::Value(Json::arrayValue);
                for (const std::vector<std::string>& row : block.table.rows) {
                    Json::Value r(Json::arrayValue);
                    for (const std::string& cell : row)
                        r.append(cell);
                    rows.append(r);
                }
                b["markdown"] = block.text;
            } else {
                b["text"] = block.text;
            }
            if (block.hasBox()) {
                Json::Value& box = b["bbox"] = Json::Value(Json::arrayValue);
                for (double v : block.bbox)
                    box.append(v);
            }
            blocks.append(b);
        }
        secs.append(s);
    }
    Json::Value& imgs = root["images"] = Json::Value(Json::arrayValue);
    for (const QvDocImage& image : images) {
        Json::Value i(Json::objectValue);
        i["name"] = image.name;
        i["ext"] = image.ext;
        // The byte count is written even when the data is left out; loading ignores it and takes
        // the size from the data itself.
        i["size"] = image.data.size();
        if (includeImageData) {
            const QvByteArray b64 = image.data.toBase64();
            i["data"] = std::string(b64.constData(), b64.size());
        }
        imgs.append(i);
    }
    return root;
}

// Malformed input yields fewer or emptier records instead of an error. A value that is not an
// object gives an empty document.
QvResult<QvDocResult> QvDocResult::fromJson(const Json::Value& value, const std::string& imageDir)
{
    QvDocResult doc;
    if (value.isObject()) {
        doc.format = stringMember(value, "format");
        doc.title = stringMember(value, "title");
    }
    for (const Json::Value& s : arrayMember(value, "sections")) {
        QvDocSection section;
        if (s.isObject())
            section.name = stringMember(s, "name");
        for (const Json::Value& b : arrayMember(s, "blocks"))
            section.blocks.push_back(blockFromJson(b));
        doc.sections.push_back(std::move(section));
    }
    for (const Json::Value& i : arrayMember(value, "images")) {
        QvDocImage image;
        if (i.isObject()) {
            image.name = stringMember(i, "name");
            image.ext = stringMember(i, "ext");
            // Embedded data takes precedence: once "data" is present, "path" is not tried, even if
            // the data is empty.
            if (i.isMember("data")) {
                const std::string b64 = stringMember(i, "data");
                if (!b64.empty())
                    image.data = QvByteArray::fromBase64(QvByteArray(b64.data(), static_cast<int>(b64.size())));
            } else if (i.isMember("path")) {
                image.data = readImageFile(stringMember(i, "path"), imageDir);
            }
        }
        // An entry that is not an object is still added as an empty image, since skipping it would
        // shift the positions that image blocks refer to.
        doc.images.push_back(std::move(image));
    }
    return QvResult<QvDocResult>::Ok(std::move(doc));
}

std::string QvDocResult::text() const { return render(*this, false); }

std::string QvDocResult::markdown() const { return render(*this, true); }

// The suffix is lowered first, so "A.DOCX" and "a.docx" give the same format. Only the name is
// looked at, not the content.
QvDocument::Format QvDocument::formatOfFile(const std::string& path)
{
    const std::string ext = str_toLower(QvFileInfo(path).suffix());
    if (ext == "docx")
        return Docx;
    if (ext == "xlsx")
        return Xlsx;
    if (ext == "pdf")
        return Pdf;
    return Unsupported;
}

// Existence is tested before the format, so a missing file is reported as not found even when its
// extension is unsupported.
QvResult<QvDocResult> QvDocument::open(const std::string& path, Format format)
{
    if (!QvFileInfo::exists(path))
        return QvResult<QvDocResult>::Error(1, "document not found: " + path);
    switch (format) {
    case Docx: return qvReadDocx(path);
    case Xlsx: return qvReadXlsx(path);
    case Pdf: return qvReadPdf(path);
    default: return QvResult<QvDocResult>::Error(1, "unsupported document format: " + path);
    }
}

QvResult<QvDocResult> QvDocument::open(const std::string& path) { return open(path, formatOfFile(path)); }

QvResult<std::string> QvDocument::readText(const std::string& path)
{
    const Format format = formatOfFile(path);
    // A missing workbook skips this shortcut and falls through to open, which produces the same
    // "document not found" error as for the other formats.
    if (format == Xlsx && QvFileInfo::exists(path))
        return qvReadXlsxText(path);
    const QvResult<QvDocResult> doc = open(path, format);
    // The two result types differ, so the reader's code and message are copied into a new error.
    if (!doc)
        return QvResult<std::string>::Error(doc.errorCode(), doc.errorMessage());
    return QvResult<std::string>::Ok(doc.value().text());
}

std::vector<std::string> QvDocument::supportedFormats() { return {"docx", "xlsx"}; }
