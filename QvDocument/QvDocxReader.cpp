/*
 * Turns a Word package into one section whose blocks follow the order of the document body. Styles
 * and relationships are loaded first, because paragraphs need the styles for their heading level
 * and pictures need the relationships to find their parts. Both may be missing, while a missing
 * main part or body is an error. Each body child then becomes a table block, or a text block
 * followed by the paragraph's pictures. Picture bytes go to the result's image list, and blocks
 * refer to them by index, within a budget shared by the whole document.
 */
#include "QvCore/QvString.h"
#include "QvDocument/QvDocument.h"
#include "QvDocument/QvDocumentInternal.h"

#include <algorithm>
#include <map>

using namespace QvDocInternal;

namespace {

struct DocxStyle
{
    std::string name;
    // Zero-based as in the file, so 0 is the top heading level; -1 means the style sets none.
    int outlineLevel = -1;
};

using Styles = std::map<std::string, DocxStyle>;
using Relationships = std::map<std::string, std::string>;

// A styles part that cannot be read leaves the map as it was; parseParagraph then judges headings
// by the style id.
void parseStyles(QvUnZip& zip, Styles& styles)
{
    QvDomDocument doc;
    std::string error;
    if (!readXml(zip, "word/styles.xml", doc, error))
        return;
    for (const QvDomElement& style : childElements(doc.documentElement(), "style")) {
        const std::string id = attrValue(style, "styleId");
        if (id.empty())
            continue;
        DocxStyle s;
        s.name = attrValue(childElement(style, "w:name"), "val");
        const QvDomElement outline = childElement(childElement(style, "w:pPr"), "w:outlineLvl");
        if (!outline.isNull()) {
            bool ok = false;
            const int level = str_toInt(attrValue(outline, "val"), &ok, 10);
            if (ok)
                s.outlineLevel = level;
        }
        styles[id] = s;
    }
}

// Gives 0 for a name that is not a heading. Trailing digits set the level: "Heading 2" gives 2,
// while "Heading" without a number and "Heading 12", which is out of range, give 1.
int headingLevelFromName(const std::string& name)
{
    const std::string n = str_toLower(str_trimmed(name));
    if (n.find("heading") == std::string::npos && n.find("标题") == std::string::npos)
        return 0;
    size_t digits = n.size();
    while (digits > 0 && n[digits - 1] >= '0' && n[digits - 1] <= '9')
        --digits;
    if (digits == n.size())
        return 1;
    bool ok = false;
    const int level = str_toInt(n.substr(digits), &ok, 10);
    return ok && level >= 1 && level <= 9 ? level : 1;
}

// An outline level in the style wins over the style's name, and a style id missing from the map is
// itself read as a name. Outline level 0 becomes heading level 1, since level 0 marks ordinary
// text here.
void parseParagraph(const QvDomElement& paragraph, const Styles& styles, QvDocSection& section)
{
    std::string text;
    collectParagraphText(paragraph, text);
    const std::string styleId = attrValue(childElement(childElement(paragraph, "w:pPr"), "w:pStyle"), "val");
    int level = 0;
    if (!styleId.empty()) {
        const auto it = styles.find(styleId);
        if (it == styles.end())
            level = headingLevelFromName(styleId);
        else if (it->second.outlineLevel >= 0)
            level = it->second.outlineLevel + 1;
        else
            level = headingLevelFromName(it->second.name);
    }
    // A blank paragraph gives no text block, but the caller still looks for pictures in it. The
    // text of other paragraphs is stored untrimmed.
    if (trimmed(text).empty())
        return;
    QvDocBlock block;
    block.text = text;
    block.style = styleId;
    block.level = level;
    section.blocks.push_back(std::move(block));
}

// Collects relationship ids from both picture markups, DrawingML's blip and VML's imagedata, with
// the blips first. An embedded picture is preferred to a linked one. Repeated ids are kept, so a
// picture shown twice gives two blocks.
std::vector<std::string> paragraphImageIds(const QvDomElement& paragraph)
{
    std::vector<std::string> ids;
    std::vector<QvDomElement> found;
    findElements(paragraph, "blip", found);
    for (const QvDomElement& blip : found) {
        std::string id = attrValue(blip, "embed");
        if (id.empty())
            id = attrValue(blip, "link");
        if (!id.empty())
            ids.push_back(id);
    }
    found.clear();
    findElements(paragraph, "imagedata", found);
    for (const QvDomElement& data : found) {
        const std::string id = attrValue(data, "id");
        if (!id.empty())
            ids.push_back(id);
    }
    return ids;
}

void parseTable(const QvDomElement& table, QvDocSection& section)
{
    QvDocBlock block;
    block.type = QvDocBlock::Table;
    block.style = "table";
    for (const QvDomElement& tr : childElements(table, "w:tr")) {
        std::vector<std::string> row;
        for (const QvDomElement& tc : childElements(tr, "w:tc")) {
            std::string cell;
            for (const QvDomElement& p : childElements(tc, "w:p")) {
                // Separates the paragraphs of a cell with a line feed, which becomes "<br>" in
                // Markdown. Empty paragraphs at the start of a cell add none.
                if (!cell.empty())
                    cell += '\n';
                collectParagraphText(p, cell);
            }
            row.push_back(std::move(cell));
        }
        block.table.rows.push_back(std::move(row));
    }
    if (block.table.isEmpty())
        return;
    block.text = block.table.toMarkdown();
    section.blocks.push_back(std::move(block));
}

// Appends the paragraph's pictures; each picture part is stored once, within the image budget.
void addParagraphImages(QvUnZip& zip, const QvDomElement& paragraph, const Relationships& rels,
    std::map<std::string, int>& imageIndex, int64_t& budget, QvDocResult& result, QvDocSection& section)
{
    for (const std::string& id : paragraphImageIds(paragraph)) {
        // Keyed by relationship id: an id met before reuses the stored picture and costs no
        // further budget.
        auto known = imageIndex.find(id);
        if (known == imageIndex.end()) {
            const auto rel = rels.find(id);
            if (rel == rels.end() || budget <= 0)
                continue;
            // A picture larger than the remaining budget fails to extract and is skipped, while a
            // smaller one after it can still fit.
            zip.setMemoryExtractLimit(std::min(budget, kPartSizeLimit));
            QvResult<QvByteArray> bytes = zip.extractToMemory(rel->second);
            if (!bytes)
                continue;
            budget -= bytes.value().size();
            QvDocImage image;
            image.name = rel->second;
            image.ext = fileExt(rel->second);
            image.data = std::move(bytes).value();
            result.images.push_back(std::move(image));
            // The index is taken after the push, so it points at the picture just added.
            known = imageIndex.emplace(id, static_cast<int>(result.images.size()) - 1).first;
        }
        QvDocBlock block;
        block.type = QvDocBlock::Image;
        block.text = result.images[static_cast<size_t>(known->second)].name;
        block.style = "image";
        block.imageIndex = known->second;
        section.blocks.push_back(std::move(block));
    }
}

// Prefers the first heading, wherever it stands. Without one, the first block serves if it is
// text; a document that opens with a table or picture then has no title.
std::string titleOf(const QvDocSection& section)
{
    for (const QvDocBlock& block : section.blocks) {
        if (block.type == QvDocBlock::Text && block.level > 0)
            return trimmed(block.text);
    }
    if (!section.blocks.empty() && section.blocks.front().type == QvDocBlock::Text)
        return trimmed(section.blocks.front().text);
    return {};
}

QvResult<QvDocResult> readDocument(QvUnZip& zip, QvDocResult& result)
{
    using Result = QvResult<QvDocResult>;
    QvDocSection section;
    section.name = "document";
    Styles styles;
    parseStyles(zip, styles);
    Relationships rels;
    readRelationships(zip, "word/_rels/document.xml.rels", "word/", rels);
    QvDomDocument doc;
    std::string error;
    if (!readXml(zip, "word/document.xml", doc, error))
        return Result::Error(1, "not a docx file: " + error);
    const QvDomElement body = childElement(doc.documentElement(), "w:body");
    if (body.isNull())
        return Result::Error(1, "not a docx file: word/document.xml has no <w:body>");
    std::map<std::string, int> imageIndex;
    int64_t budget = kImageBudget;
    // The empty name asks for every child, which keeps paragraphs and tables in their order.
    // Elements of other kinds are passed over.
    for (const QvDomElement& child : childElements(body, "")) {
        const std::string local = localName(child.tagName());
        if (local == "tbl") {
            parseTable(child, section);
        } else if (local == "p") {
            parseParagraph(child, styles, section);
            addParagraphImages(zip, child, rels, imageIndex, budget, result, section);
        }
    }
    // Must come before the next line, which moves the section's blocks away.
    result.title = titleOf(section);
    result.sections.push_back(std::move(section));
    return Result::Ok(std::move(result));
}

} // namespace

QvResult<QvDocResult> qvReadDocx(const std::string& path) { return readPackage(path, "docx", readDocument); }
