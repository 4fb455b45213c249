#pragma once

// The lexical rules both XML readers share (the tree parser behind QvDomDocument::setContent and
// QvXmlStreamReader), so that they accept the same documents and read the same text from them.

#include <string>
#include <string_view>

namespace QvXmlSyntax {

// Deep enough for the HTML converter's 256 levels below its wrapper, shallow enough that the
// tree parser's recursion stays far from the end of a worker thread's stack.
inline constexpr int kMaxNesting = 512;

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool isNameStart(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

inline bool isNameChar(unsigned char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Text elements of office documents keep every blank: words of neighbouring runs are separated
// only by the blanks at a run's edge or by blank-only runs.
inline bool isTextElement(std::string_view name) { return name == "w:t" || name == "t"; }

// Any element asking for it keeps its blanks as well.
inline bool preservesSpace(std::string_view attrName, std::string_view attrValue)
{
    return attrName == "xml:space" && attrValue == "preserve";
}

// The predefined entities and character references; an unknown reference stays as written.
std::string decodeEntities(std::string_view in);

} // namespace QvXmlSyntax
