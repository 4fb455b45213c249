// Prints a tree of the document model as XML text (QvDomNode::toString).

#include "QvCore/QvDom.h"

namespace {

// Escapes with the five names that decodeEntities() turns back. Quotes need it only in attribute
// values, which are written between double quotes; in text they stay as they are.
void appendEscaped(std::string& out, const std::string& text, bool attribute)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': attribute ? out += "&quot;" : out += c; break;
        case '\'': attribute ? out += "&apos;" : out += c; break;
        default: out += c;
        }
    }
}

// Inserts `filler` after the first `keep` bytes of every occurrence of `bad`, so the
// text can no longer end the construct it sits in.
std::string breakUp(const std::string& text, const std::string& bad, size_t keep, const std::string& filler)
{
    // The search resumes right after the kept bytes, so overlapping matches are found too: "---"
    // with keep 1 and a blank as filler becomes "- - -".
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(bad); at != std::string::npos; at = text.find(bad, at + keep)) {
        out.append(text, from, at + keep - from);
        out += filler;
        from = at + keep;
    }
    out.append(text, from, std::string::npos);
    return out;
}

// "--" may not appear in a comment, nor may it end in "-": separate the dashes.
std::string safeComment(const std::string& text)
{
    std::string out = breakUp(text, "--", 1, " ");
    // The text is followed directly by "-->", so a last dash would form "--" with it.
    if (!out.empty() && out.back() == '-')
        out += ' ';
    return out;
}

// Prints everything but elements, without indent or line end. A kind that has no case here adds
// nothing.
void appendInline(std::string& out, const QvDomNodeData& node)
{
    switch (node.kind) {
    case QvDomKind::Text: appendEscaped(out, node.value, false); break;
    // For the text "a]]>b" the output is "<![CDATA[a]]]]><![CDATA[>b]]>": two sections that read
    // back as the one text.
    case QvDomKind::CDATASection:
        // "]]>" inside the text closes the section and opens a new one after "]]".
        out += "<![CDATA[" + breakUp(node.value, "]]>", 2, "]]><![CDATA[") + "]]>";
        break;
    case QvDomKind::Comment: out += "<!--" + safeComment(node.value) + "-->"; break;
    case QvDomKind::ProcessingInstruction:
        out += "<?" + node.name;
        if (!node.value.empty())
            out += " " + breakUp(node.value, "?>", 1, " ");
        out += "?>";
        break;
    case QvDomKind::DocumentType:
        out += "<!DOCTYPE " + node.name;
        if (!node.publicId.empty())
            out += " PUBLIC \"" + node.publicId + "\"";
        // The system id follows a public id without a keyword; SYSTEM is written only when it
        // stands alone.
        if (!node.systemId.empty())
            out += std::string(node.publicId.empty() ? " SYSTEM" : "") + " \"" + node.systemId + "\"";
        out += ">";
        break;
    default: break;
    }
}

// Collects the output of one toString() call in m_out; element() and item() call each other down
// the tree, one level deeper each time.
class Writer
{
public:
    // An indent of 0 or less turns off both padding and line ends, so the output gains no blanks.
    explicit Writer(int indent) : m_indent(indent > 0 ? indent : 0) {}

    void element(const QvDomNodeData& el, int level)
    {
        pad(level);
        m_out += "<" + el.name;
        for (const auto& attr : el.attributes) {
            m_out += " " + attr->name + "=\"";
            appendEscaped(m_out, attr->value, true);
            m_out += "\"";
        }
        if (el.children.empty()) {
            m_out += "/>";
            newline();
            return;
        }
        // One child element is enough to put all children on lines of their own. With indent 2, an
        // element a holding the text x and an empty b prints as "<a>", "  x", "  <b/>", "</a>".
        // Without child elements the content stays on the line of the tags, so its blanks are
        // unchanged.
        bool hasElement = false;
        for (const auto& child : el.children)
            hasElement = hasElement || child->kind == QvDomKind::Element;
        m_out += ">";
        if (!hasElement) {
            for (const auto& child : el.children)
                appendInline(m_out, *child);
        } else {
            newline();
            for (const auto& child : el.children)
                item(*child, level + 1);
            pad(level);
        }
        m_out += "</" + el.name + ">";
        newline();
    }

    // A child on a line of its own: elements in element form, others inline.
    void item(const QvDomNodeData& node, int level)
    {
        if (node.kind == QvDomKind::Element) {
            element(node, level);
            return;
        }
        pad(level);
        appendInline(m_out, node);
        newline();
    }

    // Moves the text out, so it has to be the last call on a writer.
    std::string take() { return std::move(m_out); }

private:
    void pad(int level) { m_out.append(static_cast<size_t>(level) * static_cast<size_t>(m_indent), ' '); }
    void newline()
    {
        if (m_indent > 0)
            m_out += '\n';
    }

    int m_indent;
    std::string m_out;
};

} // namespace

std::string QvDomNode::toString(int indent) const
{
    // A null node prints as an empty string.
    if (!d)
        return {};
    Writer writer(indent);
    if (d->kind == QvDomKind::Document) {
        // Elements start at the left edge; other nodes beside them are set in by one level.
        for (const auto& child : d->children)
            writer.item(*child, child->kind == QvDomKind::Element ? 0 : 1);
    } else if (d->kind == QvDomKind::Element) {
        writer.element(*d, 0);
    } else {
        // A single text, comment or similar node is printed bare, without a line end.
        std::string out;
        appendInline(out, *d);
        return out;
    }
    return writer.take();
}
