#pragma once

// The office-package toolkit the docx and xlsx readers share: parts read as XML, elements and
// attributes found by local name, run text, relationship targets, cell references, dates, numbers.

#include "QvCore/QvDom.h"
#include "QvCore/QvZip.h"
#include "QvDocument/QvDocument.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace QvDocInternal {

// Bytes one part may inflate to; a bigger part (a zip bomb among them) is an extraction error.
inline constexpr int64_t kPartSizeLimit = int64_t(256) << 20;
// Bytes all pictures of one document may inflate to together; pictures past it are skipped.
inline constexpr int64_t kImageBudget = int64_t(1) << 30;

std::string localName(const std::string& qualifiedName);
// The archive's memory extraction limit is set to kPartSizeLimit.
bool readXml(QvUnZip& zip, const std::string& partName, QvDomDocument& doc, std::string& error);
// Reads a part as a stream and hands `each`, one small tree at a time, the elements a walk of the
// part's tree would reach from its root by childElement for every name of path but the last and by
// childElements for the last (the rows of a sheet, the strings of the shared-string table). False,
// with error, when the part is missing or does not parse: what `each` was given is then void.
bool readXmlElements(QvUnZip& zip, const std::string& partName, const std::vector<std::string>& path,
    const std::function<void(const QvDomElement&)>& each, std::string& error);
std::string attrValue(const QvDomElement& element, const std::string& name);
std::vector<QvDomElement> childElements(const QvDomNode& node, const std::string& name);
QvDomElement childElement(const QvDomNode& node, const std::string& name);
void findElements(const QvDomNode& node, const std::string& name, std::vector<QvDomElement>& out);
QvDomElement findElement(const QvDomNode& node, const std::string& name);
void collectTextNodes(const QvDomNode& node, std::string& out);
void collectParagraphText(const QvDomNode& node, std::string& out);
std::string resolveTarget(const std::string& baseDir, const std::string& target);
// Opens the package at path (its error unchanged when that fails) and has read fill a result of
// that format; the archive is closed on every path.
QvResult<QvDocResult> readPackage(const std::string& path, const std::string& format,
    const std::function<QvResult<QvDocResult>(QvUnZip&, QvDocResult&)>& read);
// Fills rels (id to resolved part path) from a relationships part; external and incomplete
// relationships are skipped, a part that does not read leaves rels as it was.
void readRelationships(
    QvUnZip& zip, const std::string& relsPart, const std::string& baseDir, std::map<std::string, std::string>& rels);
// Letters past the last column of a sheet (XFD) give -1 instead of overflowing.
int columnFromRef(const std::string& ref);
std::string serialToDate(double serial);
bool isDateNumFmt(int numFmtId, const std::string& formatCode);
std::string formatNumber(double value);
std::string markdownCell(const std::string& text);
// Appends one line of a Markdown pipe table as QvDocTable::toMarkdown writes it; a header line is
// followed by the separator line for as many cells.
void appendMarkdownRow(std::string& out, const std::vector<std::string>& row, bool header);
std::string trimmed(const std::string& text);
std::string trimmedRight(const std::string& text);
std::string fileExt(const std::string& path);

} // namespace QvDocInternal
