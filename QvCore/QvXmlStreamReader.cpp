/*
 * Reads XML in pieces and hands out one token per call. addData appends bytes, and readNext passes
 * control to a method for the current place: prolog, content or epilogue. A token is taken only
 * when it is complete; otherwise NeedData comes back with the cursor still at its start, and the
 * caller adds bytes or calls finish. The progress of a search survives in m_searched, m_scanQuote
 * and m_scanBrackets until consume moves past the token.
 */
#include "QvCore/QvXmlStreamReader.h"

#include "QvCore/QvXmlSyntax.h"

#include <algorithm>
#include <string_view>

using QvXmlSyntax::isNameChar;
using QvXmlSyntax::isNameStart;
using QvXmlSyntax::isSpace;

void QvXmlStreamReader::addData(const char* data, size_t size)
{
    // What has been read goes once it is most of the buffer, so the buffer stays near one piece.
    if (m_pos > 0 && m_pos >= m_buffer.size() / 2) {
        // Both offsets count from the buffer's start and must shift together: with m_pos 60 and
        // m_searched 75, dropping 60 bytes leaves 0 and 15. An older m_searched becomes 0, meaning
        // no progress.
        m_buffer.erase(0, m_pos);
        m_searched = m_searched > m_pos ? m_searched - m_pos : 0;
        m_pos = 0;
    }
    m_buffer.append(data, size);
}

// From here on an incomplete token is an error instead of a request for more bytes.
void QvXmlStreamReader::finish() { m_finished = true; }

QvXmlStreamReader::Token QvXmlStreamReader::readNext()
{
    // Errors are final: each later call returns Invalid again.
    if (!m_error.empty())
        return Invalid;
    // An empty element such as "<a/>" gives two tokens. This is the second; it uses no bytes, and
    // m_name still holds the name from the start tag.
    if (m_closeEmpty) {
        m_closeEmpty = false;
        m_open.pop_back();
        if (m_open.empty())
            m_place = Place::Epilog;
        return EndElement;
    }
    switch (m_place) {
    case Place::Prolog: return prolog();
    case Place::Content: return content();
    case Place::Epilog: return epilog();
    case Place::Done: break;
    }
    return EndDocument;
}

QvXmlStreamReader::Token QvXmlStreamReader::prolog()
{
    if (!m_declarationChecked) {
        skipSpace();
        // No prefix is judged before has(5) holds, so a piece that ends in "<?x" is not taken for
        // a processing instruction.
        if (!has(5))
            return NeedData;
        if (at("<?xml")) {
            const size_t close = find("?>", m_pos + 5);
            if (close == std::string::npos)
                return missing("XML 声明未闭合");
            consume(close + 2);
        }
        // Set only once the question is settled, so a call that returned NeedData looks for the
        // declaration again.
        m_declarationChecked = true;
    }
    for (;;) {
        // outOfBytes changes this to EndDocument when the input is finished. A document without a
        // root element therefore ends here without an error.
        Token end = NeedData;
        if (outOfBytes(end))
            return end;
        if (!has(5))
            return NeedData;
        // Characters serves as an internal mark for "skipped, go on"; only NeedData or Invalid
        // leave the loop through this variable.
        Token skipped = Characters;
        if (at("<?") || at("<!--"))
            skipped = skipMisc();
        else if (at("<!DOC"))
            skipped = skipDocumentType();
        else if (at("</"))
            return fail("根元素之前出现结束标签");
        else if (at("<!") || m_buffer[m_pos] != '<')
            return fail("XML 声明之前存在非法内容");
        else
            return startTag();
        if (skipped != Characters)
            return skipped;
    }
}

// Runs only while an element is open: startTag pushes before it switches to this place, and the
// last end tag switches away, so m_open.back() exists.
QvXmlStreamReader::Token QvXmlStreamReader::content()
{
    for (;;) {
        if (!m_open.back().keepsSpace)
            skipSpace();
        if (m_pos == m_buffer.size())
            return missing("元素 " + m_open.back().name + " 未闭合");
        // The longest look-ahead that tells the tokens apart: "<![CDATA[".
        if (!has(9))
            return NeedData;
        if (at("</"))
            return endTag();
        if (at("<?") || at("<!--")) {
            const Token skipped = skipMisc();
            if (skipped != Characters)
                return skipped;
            continue;
        }
        if (at("<![")) {
            const size_t start = m_pos + 9;
            // Finished input may be shorter than the nine bytes of the opening mark, hence the
            // test of start.
            const size_t close = start <= m_buffer.size() ? find("]]>", start) : std::string::npos;
            if (close == std::string::npos)
                return missing("CDATA 未闭合");
            m_text.assign(m_buffer, start, close - start);
            consume(close + 3);
            return CData;
        }
        if (m_buffer[m_pos] == '<')
            return startTag();
        // Text is held back until the next "<" has arrived, so one run is one token and an entity
        // split between two pieces is decoded whole.
        const size_t next = find("<", m_pos);
        if (next == std::string::npos)
            return missing("元素 " + m_open.back().name + " 未闭合");
        m_text = QvXmlSyntax::decodeEntities(std::string_view(m_buffer).substr(m_pos, next - m_pos));
        consume(next);
        // A run that decodes to nothing gives no token, and the loop reads on.
        if (!m_text.empty())
            return Characters;
    }
}

QvXmlStreamReader::Token QvXmlStreamReader::epilog()
{
    for (;;) {
        Token end = NeedData;
        if (outOfBytes(end))
            return end;
        // Four bytes are enough here to recognise "<!--".
        if (!has(4))
            return NeedData;
        if (!at("<?") && !at("<!--"))
            return fail(at("</") || m_buffer[m_pos] != '<' ? "文档尾部存在非法内容" : "文档存在多个根元素");
        const Token skipped = skipMisc();
        if (skipped != Characters)
            return skipped;
    }
}

// Works in two passes: the first finds the end of the tag, the second checks and splits it. Errors
// inside a tag therefore show only after its ">" has arrived.
QvXmlStreamReader::Token QvXmlStreamReader::startTag()
{
    // The tag is read once it is whole: up to the first ">" outside a quoted value.
    size_t gt = std::string::npos;
    size_t i = std::max(m_pos + 1, m_searched);
    for (; i < m_buffer.size(); ++i) {
        const char c = m_buffer[i];
        // The open quote is remembered between calls. After the piece <a b="x> the scan goes on
        // inside the value, and that ">" does not end the tag.
        if (m_scanQuote) {
            if (c == m_scanQuote)
                m_scanQuote = 0;
        } else if (c == '"' || c == '\'') {
            m_scanQuote = c;
        } else if (c == '>') {
            gt = i;
            break;
        }
    }
    if (gt == std::string::npos) {
        m_searched = i;
        return missing("元素未闭合");
    }
    const std::string& b = m_buffer;
    size_t p = m_pos + 1;
    if (!isNameStart(static_cast<unsigned char>(b[p])))
        return fail("非法的元素 / 属性名");
    size_t q = p + 1;
    // The name loops have no bound of their own: they rely on isNameChar refusing the ">" that
    // stands at gt.
    while (isNameChar(static_cast<unsigned char>(b[q])))
        ++q;
    m_name.assign(b, p, q - p);
    if (depth() >= QvXmlSyntax::kMaxNesting)
        return fail("元素嵌套超过 " + std::to_string(QvXmlSyntax::kMaxNesting) + " 层");
    m_attributes.clear();
    bool keepsSpace = QvXmlSyntax::isTextElement(m_name);
    bool empty = false;
    const auto skipBlanks = [&] {
        while (p < gt && isSpace(b[p]))
            ++p;
    };
    for (p = q;;) {
        skipBlanks();
        if (p == gt)
            break;
        // A slash marks an empty element only directly before the closing ">".
        if (b[p] == '/' && p + 1 == gt) {
            empty = true;
            break;
        }
        if (!isNameStart(static_cast<unsigned char>(b[p])))
            return fail("元素 " + m_name + " 属性解析错误");
        q = p + 1;
        while (isNameChar(static_cast<unsigned char>(b[q])))
            ++q;
        std::string attrName(b, p, q - p);
        p = q;
        skipBlanks();
        // If the tag ends after the name, p stands on ">" and this test fails as well.
        if (b[p] != '=')
            return fail("属性 " + attrName + " 缺少 '='");
        ++p;
        skipBlanks();
        if (b[p] != '"' && b[p] != '\'')
            return fail("属性 " + attrName + " 值须用引号包围");
        // The scan above matched this quote before the tag's end.
        const size_t close = b.find(b[p], p + 1);
        std::string value = QvXmlSyntax::decodeEntities(std::string_view(b).substr(p + 1, close - p - 1));
        // Either the element name or one of its attributes is enough to keep blanks.
        keepsSpace = keepsSpace || QvXmlSyntax::preservesSpace(attrName, value);
        m_attributes.emplace_back(std::move(attrName), std::move(value));
        p = close + 1;
    }
    // Empty elements are pushed too; readNext pops them when it delivers their EndElement.
    m_open.push_back({m_name, keepsSpace});
    m_place = Place::Content;
    m_closeEmpty = empty;
    consume(gt + 1);
    return StartElement;
}

// Waits for the ">" and then compares the name with the innermost open element. Blanks are allowed
// before the ">", as in "</a >".
QvXmlStreamReader::Token QvXmlStreamReader::endTag()
{
    const size_t gt = find(">", m_pos + 2);
    if (gt == std::string::npos)
        return missing("结束标签格式错误");
    const size_t p = m_pos + 2;
    size_t q = p;
    // Without a valid first byte q stays at p, so the name is empty and the comparison reports a
    // mismatch.
    if (isNameStart(static_cast<unsigned char>(m_buffer[p]))) {
        while (++q < gt && isNameChar(static_cast<unsigned char>(m_buffer[q]))) {}
    }
    if (m_buffer.compare(p, q - p, m_open.back().name) != 0)
        return fail("结束标签与开始标签 <" + m_open.back().name + "> 不匹配");
    while (q < gt && isSpace(m_buffer[q]))
        ++q;
    if (q != gt)
        return fail("结束标签 " + m_open.back().name + " 格式错误");
    // Taken over before the pop destroys the entry, so the caller can still read the name.
    m_name = std::move(m_open.back().name);
    m_open.pop_back();
    if (m_open.empty())
        m_place = Place::Epilog;
    consume(gt + 1);
    return EndElement;
}

// Steps over one comment or processing instruction and reports no token for it; Characters tells
// the calling loop to go on.
QvXmlStreamReader::Token QvXmlStreamReader::skipMisc()
{
    size_t close = std::string::npos;
    if (at("<!--")) {
        close = find("-->", m_pos + 4);
        if (close == std::string::npos)
            return missing("注释未闭合");
        consume(close + 3);
        return Characters;
    }
    // Guards the index below when the input stops right after "<?".
    if (m_pos + 2 >= m_buffer.size())
        return missing("非法的元素 / 属性名");
    if (!isNameStart(static_cast<unsigned char>(m_buffer[m_pos + 2])))
        return fail("非法的元素 / 属性名");
    close = find("?>", m_pos + 2);
    if (close == std::string::npos)
        return missing("处理指令未闭合");
    consume(close + 2);
    return Characters;
}

QvXmlStreamReader::Token QvXmlStreamReader::skipDocumentType()
{
    // As the tree parser: brackets hold the internal subset, the end needs no ">".
    const size_t from = std::min(m_pos + 9, m_buffer.size());
    // The buffer size stands for "no end found". For finished input it then becomes the end of the
    // declaration.
    size_t end = m_buffer.size();
    for (size_t i = std::max(from, m_searched); i < m_buffer.size(); ++i) {
        const char c = m_buffer[i];
        if (c == '[') {
            ++m_scanBrackets;
        } else if (c == ']') {
            --m_scanBrackets;
        } else if (c == '>' && m_scanBrackets == 0) {
            end = i;
            break;
        }
    }
    if (end == m_buffer.size() && !m_finished) {
        // Together with m_scanBrackets this lets the next call go on where the scan stopped,
        // without counting a bracket twice.
        m_searched = end;
        return NeedData;
    }
    size_t name = from;
    while (name < end && isSpace(m_buffer[name]))
        ++name;
    if (name == m_buffer.size() || !isNameStart(static_cast<unsigned char>(m_buffer[name])))
        return fail("非法的元素 / 属性名");
    // Steps over the ">" if there was one; otherwise it stays at the buffer's end.
    consume(std::min(end + 1, m_buffer.size()));
    return Characters;
}

// Searches from the later of from and the remembered progress. Until consume is called, repeated
// calls must look for the same mark, or bytes would be passed over.
size_t QvXmlStreamReader::find(std::string_view what, size_t from)
{
    const size_t found = m_buffer.find(what, std::max(from, m_searched));
    if (found == std::string::npos) {
        // The next search of the same token starts where a match could still begin.
        const size_t tail = what.size() - 1;
        // Keeps an overlap for a mark split between pieces: looking for "-->" in 100 bytes, the
        // next search starts at 98, where "--" may already stand.
        m_searched = std::max(from, m_buffer.size() > tail ? m_buffer.size() - tail : 0);
    }
    return found;
}

// Ends the current token. The scan state belongs to that token and must be reset, or the next
// search would begin too far on or inside an old quote.
void QvXmlStreamReader::consume(size_t pos)
{
    m_pos = pos;
    m_searched = 0;
    m_scanQuote = 0;
    m_scanBrackets = 0;
}

// Decides what an incomplete token means: an error once finish was called, before that a request
// for more bytes.
QvXmlStreamReader::Token QvXmlStreamReader::missing(const std::string& message)
{
    return m_finished ? fail(message) : NeedData;
}

QvXmlStreamReader::Token QvXmlStreamReader::fail(const std::string& message)
{
    // The message must not be empty, since readNext recognises the failed state by it.
    m_error = message;
    return Invalid;
}

// Skips blanks and returns true when nothing is left. The token is changed only for finished
// input, so the caller's preset NeedData stands otherwise.
bool QvXmlStreamReader::outOfBytes(Token& token)
{
    skipSpace();
    if (m_pos < m_buffer.size())
        return false;
    if (m_finished) {
        m_place = Place::Done;
        token = EndDocument;
    }
    return true;
}

// Moves the cursor without resetting the scan state, so it belongs between tokens.
void QvXmlStreamReader::skipSpace()
{
    while (m_pos < m_buffer.size() && isSpace(m_buffer[m_pos]))
        ++m_pos;
}
