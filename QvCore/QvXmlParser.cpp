// Single-pass recursive-descent XML reader behind QvDomDocument::setContent.

#include "QvCore/QvDom.h"
#include "QvCore/QvXmlSyntax.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using QvXmlSyntax::decodeEntities;
using QvXmlSyntax::isNameChar;
using QvXmlSyntax::isNameStart;
using QvXmlSyntax::isSpace;
using QvXmlSyntax::kMaxNesting;

// Looks at the element's own name and attributes, not at its ancestors, so preserved space is not
// inherited by child elements.
bool keepsWhitespace(const QvDomNodeData& el)
{
    if (QvXmlSyntax::isTextElement(el.name))
        return true;
    for (const QvDomNodeDataPtr& attr : el.attributes)
        if (QvXmlSyntax::preservesSpace(attr->name, attr->value))
            return true;
    return false;
}

// Strips both ends and leaves inner blanks alone; text made of blanks only becomes empty.
std::string xmlTrimmed(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b]))
        ++b;
    while (e > b && isSpace(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// The methods share one cursor, m_pos, and one error. Each node method starts with the cursor on
// the node's opening mark and leaves it just behind the node. On failure it records the error and
// returns null, which addChild ignores, so the calling loops must test failed() before going on.
// The text is held by reference and must outlive the parser.
class QvXmlParser
{
public:
    explicit QvXmlParser(const std::string& text) : m_text(text) {}

    QvDomNodeDataPtr parseDocument();
    std::string message() const;
    int line() const { return m_line; }
    int column() const { return m_column; }

private:
    bool atEnd() const { return m_pos >= m_text.size(); }
    // Near the end of the text fewer bytes are compared, which cannot match. The cursor must not
    // lie beyond the end, or compare throws.
    bool at(const char* s) const { return m_text.compare(m_pos, std::strlen(s), s) == 0; }
    char cur() const { return m_text[m_pos]; }
    void skipSpace()
    {
        while (!atEnd() && isSpace(cur()))
            ++m_pos;
    }
    void fail(const std::string& message, size_t pos);
    bool failed() const { return !m_error.empty(); }

    std::string readName();
    QvDomNodeDataPtr element();
    void content(const QvDomNodeDataPtr& el);
    QvDomNodeDataPtr comment();
    QvDomNodeDataPtr processingInstruction();
    QvDomNodeDataPtr documentType();
    // Misc items shared by prolog and epilogue; false when the bytes at pos are none of them.
    bool miscItem(const QvDomNodeDataPtr& doc);
    // Links both directions: the child learns its parent and the parent appends the child, so
    // document order is kept.
    void addChild(const QvDomNodeDataPtr& parent, const QvDomNodeDataPtr& child)
    {
        if (!child)
            return;
        child->parent = parent;
        parent->children.push_back(child);
    }

    const std::string& m_text;
    size_t m_pos = 0;
    int m_depth = 0;
    // Doubles as the failure flag, so an error message must not be empty.
    std::string m_error;
    int m_line = 0;
    int m_column = 0;
};

void QvXmlParser::fail(const std::string& message, size_t pos)
{
    m_error = message;
    // Some callers pass a position behind the end, such as the start of a truncated CDATA section.
    size_t end = pos < m_text.size() ? pos : m_text.size();
    m_line = 1;
    size_t lineStart = 0;
    for (size_t i = 0; i < end; ++i)
        if (m_text[i] == '\n') {
            ++m_line;
            lineStart = i + 1;
        }
    m_column = static_cast<int>(end - lineStart) + 1;
}

// Appends the line and the column to the error text, in that order.
std::string QvXmlParser::message() const
{
    return m_error + " (行 " + std::to_string(m_line) + ", 列 " + std::to_string(m_column) + ")";
}

// On failure the cursor stays where it was and an empty name comes back, so callers check failed()
// or compare the name.
std::string QvXmlParser::readName()
{
    if (atEnd() || !isNameStart(static_cast<unsigned char>(cur()))) {
        fail("非法的元素 / 属性名", m_pos);
        return {};
    }
    size_t start = m_pos++;
    while (!atEnd() && isNameChar(static_cast<unsigned char>(cur())))
        ++m_pos;
    return m_text.substr(start, m_pos - start);
}

// True means the bytes were recognised, not that they parsed: an unclosed comment also returns
// true and leaves the error for the caller's loop to find.
bool QvXmlParser::miscItem(const QvDomNodeDataPtr& doc)
{
    if (at("<?"))
        addChild(doc, processingInstruction());
    else if (at("<!--"))
        addChild(doc, comment());
    else
        return false;
    return true;
}

// Reads the prolog, one root element and the epilogue. Text with no root element at all, even
// empty text, is accepted and gives a document without an element.
QvDomNodeDataPtr QvXmlParser::parseDocument()
{
    auto doc = std::make_shared<QvDomNodeData>(QvDomKind::Document);
    skipSpace();
    // The declaration is stepped over and leaves no node in the tree.
    if (at("<?xml")) {
        m_pos += 5;
        size_t close = m_text.find("?>", m_pos);
        if (close == std::string::npos) {
            fail("XML 声明未闭合", m_pos);
            return nullptr;
        }
        m_pos = close + 2;
    }
    for (;;) {
        skipSpace();
        if (atEnd())
            return doc;
        // The order of the tests matters: comments and the document type also begin with "<!", so
        // they must be taken before the general "<!" test rejects the rest.
        if (miscItem(doc)) {
        } else if (at("<!DOC")) {
            addChild(doc, documentType());
        } else if (at("</")) {
            fail("根元素之前出现结束标签", m_pos);
        } else if (at("<!") || cur() != '<') {
            fail("XML 声明之前存在非法内容", m_pos);
        } else {
            // The cursor now stands on the "<" of the root element, as element() expects.
            break;
        }
        if (failed())
            return nullptr;
    }
    addChild(doc, element());
    while (!failed()) {
        skipSpace();
        if (atEnd())
            return doc;
        if (miscItem(doc))
            continue;
        // Anything that looks like another start tag is reported as a second root, the rest as
        // stray content.
        if (at("</") || cur() != '<')
            fail("文档尾部存在非法内容", m_pos);
        else
            fail("文档存在多个根元素", m_pos);
    }
    return nullptr;
}

// Starts on "<" and returns after "/>" or after the matching end tag, which content() consumes.
// Attributes and child elements are read by the same cursor, so nothing is scanned ahead.
QvDomNodeDataPtr QvXmlParser::element()
{
    size_t open = m_pos++;
    std::string name = readName();
    if (failed())
        return nullptr;
    // m_depth counts the open ancestors. With a limit of 3, elements at depths 0, 1 and 2 pass and
    // a fourth level fails, reported at its "<". The limit bounds the recursion between element()
    // and content().
    if (m_depth >= kMaxNesting) {
        fail("元素嵌套超过 " + std::to_string(kMaxNesting) + " 层", open);
        return nullptr;
    }
    auto el = std::make_shared<QvDomNodeData>(QvDomKind::Element, name);
    const std::string attrError = "元素 " + name + " 属性解析错误";
    for (;;) {
        // Remembered to tell two endings apart: "<a" is reported as an unclosed element, "<a " as
        // an attribute error.
        size_t before = m_pos;
        skipSpace();
        if (atEnd()) {
            if (m_pos == before)
                fail("元素 " + name + " 未闭合", m_pos);
            else
                fail(attrError, m_pos);
            return nullptr;
        }
        if (cur() == '>') {
            ++m_pos;
            ++m_depth;
            // Called only once the attributes are complete, because they decide how content()
            // treats blanks.
            content(el);
            --m_depth;
            return failed() ? nullptr : el;
        }
        if (at("/>")) {
            m_pos += 2;
            return el;
        }
        if (!isNameStart(static_cast<unsigned char>(cur()))) {
            fail(attrError, m_pos);
            return nullptr;
        }
        std::string attrName = readName();
        skipSpace();
        if (atEnd() || cur() != '=') {
            fail("属性 " + attrName + " 缺少 '='", m_pos);
            return nullptr;
        }
        ++m_pos;
        skipSpace();
        if (atEnd() || (cur() != '"' && cur() != '\'')) {
            fail("属性 " + attrName + " 值须用引号包围", m_pos);
            return nullptr;
        }
        // Only the same kind of quote closes the value, so the other kind may stand inside: 'x"y'
        // gives x"y.
        size_t close = m_text.find(cur(), m_pos + 1);
        if (close == std::string::npos) {
            fail("属性 " + attrName + " 值未闭合", m_text.size());
            return nullptr;
        }
        // The value is cut out before entities are decoded, so an entity that stands for a quote
        // cannot end it.
        auto attr = std::make_shared<QvDomNodeData>(
            QvDomKind::Attribute, attrName, decodeEntities(m_text.substr(m_pos + 1, close - m_pos - 1)));
        attr->parent = el;
        // Repeated names are not rejected; each one is appended in source order.
        el->attributes.push_back(std::move(attr));
        m_pos = close + 1;
    }
}

// Reads children until the end tag of el, which it consumes. Running out of text before that is an
// error.
void QvXmlParser::content(const QvDomNodeDataPtr& el)
{
    const std::string& name = el->name;
    const bool keepSpace = keepsWhitespace(*el);
    while (!failed()) {
        // Drops blanks before each child or text run but not behind a run: "<a>  x  </a>" gives "x
        // ".
        if (!keepSpace)
            skipSpace();
        if (atEnd()) {
            fail("元素 " + name + " 未闭合", m_pos);
            return;
        }
        if (at("</")) {
            m_pos += 2;
            std::string endName = readName();
            // A bad name in the end tag has already set an error. It is cleared because the empty
            // name then fails the comparison below, which reports the mismatch with the start tag
            // instead.
            m_error.clear();
            if (endName != name) {
                fail("结束标签 </" + endName + "> 与开始标签 <" + name + "> 不匹配", m_pos);
                return;
            }
            skipSpace();
            if (atEnd() || cur() != '>') {
                fail("结束标签 " + endName + " 格式错误", m_pos);
                return;
            }
            ++m_pos;
            return;
        }
        if (at("<?")) {
            addChild(el, processingInstruction());
        } else if (at("<!--")) {
            addChild(el, comment());
        } else if (at("<![")) {
            // Nine is the length of "<![CDATA[". The section is taken verbatim, with no entity
            // decoding, and even an empty one makes a node.
            size_t start = m_pos + 9;
            size_t close = start <= m_text.size() ? m_text.find("]]>", start) : std::string::npos;
            if (close == std::string::npos) {
                fail("CDATA 未闭合", start);
                return;
            }
            addChild(el,
                std::make_shared<QvDomNodeData>(
                    QvDomKind::CDATASection, std::string(), m_text.substr(start, close - start)));
            m_pos = close + 3;
        } else if (cur() == '<') {
            // Tested after the other marks, since all of them begin with "<" as well.
            addChild(el, element());
        } else {
            // The run reaches to the next "<" or to the end of the text. In the latter case the
            // next pass of the loop reports the unclosed element.
            size_t next = m_text.find('<', m_pos);
            if (next == std::string::npos)
                next = m_text.size();
            std::string run = decodeEntities(m_text.substr(m_pos, next - m_pos));
            // Moved even when the decoded run is empty, or the loop would read the same bytes
            // forever.
            m_pos = next;
            if (!run.empty())
                addChild(el, std::make_shared<QvDomNodeData>(QvDomKind::Text, std::string(), run));
        }
    }
}

QvDomNodeDataPtr QvXmlParser::comment()
{
    // The search starts behind "<!--", so the dashes of the opening mark cannot serve for the
    // close: "<!-->" is still open.
    m_pos += 4;
    size_t close = m_text.find("-->", m_pos);
    if (close == std::string::npos) {
        fail("注释未闭合", m_pos);
        return nullptr;
    }
    auto node = std::make_shared<QvDomNodeData>(QvDomKind::Comment, std::string(), m_text.substr(m_pos, close - m_pos));
    m_pos = close + 3;
    return node;
}

QvDomNodeDataPtr QvXmlParser::processingInstruction()
{
    m_pos += 2;
    std::string target = readName();
    if (failed())
        return nullptr;
    skipSpace();
    size_t close = m_text.find("?>", m_pos);
    if (close == std::string::npos) {
        fail("处理指令未闭合", m_text.size());
        return nullptr;
    }
    // Blanks around the data are dropped: "<?a  b ?>" gives target a and value b.
    auto node = std::make_shared<QvDomNodeData>(
        QvDomKind::ProcessingInstruction, target, xmlTrimmed(m_text.substr(m_pos, close - m_pos)));
    m_pos = close + 2;
    return node;
}

// Reads the name and the public and system identifiers; markup declarations do not become nodes.
QvDomNodeDataPtr QvXmlParser::documentType()
{
    // Only "<!DOC" was matched, so fewer than nine bytes may be left.
    m_pos = std::min(m_pos + 9, m_text.size());
    skipSpace();
    std::string name = readName();
    if (failed())
        return nullptr;
    std::string rest;
    int depth = 0;
    // A ">" ends the declaration only outside brackets. The end of the text ends it as well,
    // without an error.
    while (!atEnd()) {
        char c = m_text[m_pos++];
        if (c == '[')
            ++depth;
        else if (c == ']')
            --depth;
        else if (c == '>' && depth == 0)
            break;
        else
            rest += c;
    }
    auto node = std::make_shared<QvDomNodeData>(QvDomKind::DocumentType, name);
    size_t q1 = rest.find_first_of("\"'");
    // The closing quote must be of the same kind. Without an opening quote, q1 must not be used as
    // an index, so npos is passed on.
    size_t q2 = q1 == std::string::npos ? q1 : rest.find(rest[q1], q1 + 1);
    if (q2 == std::string::npos)
        return node;
    std::string first = rest.substr(q1 + 1, q2 - q1 - 1);
    // PUBLIC "p" "s" gives publicId p and systemId s; with another keyword, as in SYSTEM "s", the
    // first literal is the system identifier.
    if (xmlTrimmed(rest.substr(0, q1)) != "PUBLIC") {
        node->systemId = first;
        return node;
    }
    node->publicId = first;
    size_t q3 = rest.find_first_of("\"'", q2 + 1);
    size_t q4 = q3 == std::string::npos ? q3 : rest.find(rest[q3], q3 + 1);
    if (q4 != std::string::npos)
        node->systemId = rest.substr(q3 + 1, q4 - q3 - 1);
    return node;
}

} // namespace

// Parses into a new tree and swaps it in only on success, so a failed call leaves the document as
// it was. The three error outputs are optional and are written only on failure.
bool QvDomDocument::setContent(const std::string& text, std::string* errorMessage, int* errorLine, int* errorColumn)
{
    QvXmlParser parser(text);
    QvDomNodeDataPtr doc = parser.parseDocument();
    if (!doc) {
        if (errorMessage)
            *errorMessage = parser.message();
        if (errorLine)
            *errorLine = parser.line();
        if (errorColumn)
            *errorColumn = parser.column();
        return false;
    }
    d = std::move(doc);
    return true;
}

bool QvDomDocument::setContent(const char* text, std::string* errorMessage, int* errorLine, int* errorColumn)
{
    // Null counts as empty text, which parses successfully to a document without elements.
    return setContent(std::string(text ? text : ""), errorMessage, errorLine, errorColumn);
}
