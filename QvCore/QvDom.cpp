/*
 * Keeps an XML document as a tree of shared records, with the node classes as light handles on
 * them. A parent owns its children and attributes, while they point back weakly, so a handle keeps
 * its own subtree alive but not its ancestors. Edits go to the record and show through the other
 * handles on it. Changes to the tree keep both directions in step: the list of the parent and the
 * back link of the child. Operations on a null handle do nothing or return an empty result.
 */
#include "QvCore/QvDom.h"

#include <algorithm>
#include <sstream>

namespace {

using Records = std::vector<QvDomNodeDataPtr>;

QvDomNodeDataPtr makeRecord(int kind, const std::string& name = {}, const std::string& value = {})
{
    return std::make_shared<QvDomNodeData>(kind, name, value);
}

// Compares addresses, not contents: two records with the same name and value are still different
// nodes.
Records::iterator findRecord(Records& list, const QvDomNodeData* record)
{
    return std::find_if(list.begin(), list.end(), [record](const QvDomNodeDataPtr& p) { return p.get() == record; });
}

bool listHolds(const Records& list, const QvDomNodeData* record)
{
    return std::any_of(list.begin(), list.end(), [record](const QvDomNodeDataPtr& p) { return p.get() == record; });
}

Records::iterator findNamed(Records& list, const std::string& name)
{
    return std::find_if(list.begin(), list.end(), [&name](const QvDomNodeDataPtr& p) { return p->name == name; });
}

QvDomNode itemAt(const Records& list, int index)
{
    if (index < 0 || index >= static_cast<int>(list.size()))
        return QvDomNode();
    return QvDomNode(list[index]);
}

// Takes the record out of whichever list of its parent holds it.
void detach(const QvDomNodeDataPtr& record)
{
    // Attributes have a parent as well but stand in another list, so both are searched. The caller
    // must own its pointer; a reference into one of these lists would be gone after the erase.
    if (QvDomNodeDataPtr parent = record->parent.lock()) {
        auto it = findRecord(parent->children, record.get());
        if (it != parent->children.end())
            parent->children.erase(it);
        it = findRecord(parent->attributes, record.get());
        if (it != parent->attributes.end())
            parent->attributes.erase(it);
    }
    record->parent.reset();
}

bool isCharacterKind(int kind)
{
    return kind == QvDomKind::Text || kind == QvDomKind::CDATASection || kind == QvDomKind::Comment;
}

// Kinds outside this set, such as elements, read as an empty value, and setting theirs is ignored.
bool hasValue(int kind)
{
    return kind == QvDomKind::Attribute || isCharacterKind(kind) || kind == QvDomKind::ProcessingInstruction;
}

// A node may not go below itself: that would close a cycle of owning references. A node without
// children is nobody's ancestor, so a chain built downwards costs no walk up per level.
bool isSelfOrAncestor(const QvDomNodeDataPtr& candidate, const QvDomNodeDataPtr& node)
{
    if (candidate->children.empty())
        return candidate == node;
    // Starts at the node itself, so inserting a node into itself is caught too.
    for (QvDomNodeDataPtr p = node; p; p = p->parent.lock())
        if (p == candidate)
            return true;
    return false;
}

// Inserts can refuse: a null node, a document, or a node that would become its own ancestor.
bool refusedAsChild(const QvDomNodeDataPtr& self, const QvDomNodeDataPtr& child)
{
    // The null tests come first because the later ones read through both pointers.
    return !self || !child || child->kind == QvDomKind::Document || isSelfOrAncestor(child, self);
}

// Byte range [offset, offset+count) clamped to the text, or false when offset lies outside it.
bool clampRange(const std::string& text, int offset, int count, size_t& len)
{
    if (offset < 0 || offset >= static_cast<int>(text.size()))
        return false;
    // For "hello" with offset 3, rest is 2, so a count of 10 or of -1 both give 2. Offset 5 is
    // already outside.
    size_t rest = text.size() - static_cast<size_t>(offset);
    len = (count < 0 || static_cast<size_t>(count) > rest) ? rest : static_cast<size_t>(count);
    return true;
}

// Pre-order walk over the descendants with an explicit stack; `visit(child)` says
// whether to go below that child.
template <typename Visit>
void walkDescendants(const QvDomNodeData& record, Visit visit)
{
    // Each stack entry is a list and the index of its next record, so the walk resumes behind a
    // child once everything below it is done. The visitor must not change these lists.
    std::vector<std::pair<const Records*, size_t>> stack{{&record.children, 0}};
    while (!stack.empty()) {
        auto& [list, index] = stack.back();
        if (index >= list->size()) {
            stack.pop_back();
            continue;
        }
        // The index advances before the push, because emplace_back may move the stack and leave
        // list and index dangling. child refers into the record's own list and stays valid.
        const QvDomNodeDataPtr& child = (*list)[index++];
        if (visit(child))
            stack.emplace_back(&child->children, 0);
    }
}

// field returns a reference, so a null node needs a string that outlives the call.
const std::string kEmpty;

} // namespace

QvDomNodeData::QvDomNodeData(int k, std::string n, std::string v) : kind(k), name(std::move(n)), value(std::move(v)) {}

QvDomNodeData::~QvDomNodeData()
{
    // Move the grandchildren of dying records into one pending list, so destroying a
    // chain of many levels runs in a loop instead of one stack frame per level.
    Records pending;
    // Taking the children first leaves this record with an empty list, and the loop owns all that
    // follows.
    pending.swap(children);
    while (!pending.empty()) {
        QvDomNodeDataPtr last = std::move(pending.back());
        pending.pop_back();
        // A count of 1 means that only this loop holds the record, so it is about to die and its
        // children can be taken. A record still held by a handle keeps its subtree.
        if (last.use_count() == 1) {
            for (auto& child : last->children)
                pending.push_back(std::move(child));
            // The moved-from pointers are null; clearing them leaves the destructor of last
            // nothing to go through.
            last->children.clear();
        }
    }
}

// The copy has no parent and is in no tree. Attributes are copied even when deep is false, since
// they belong to the node and not to its content.
QvDomNodeDataPtr cloneData(const QvDomNodeDataPtr& record, bool deep)
{
    if (!record)
        return nullptr;
    QvDomNodeDataPtr copy = makeRecord(record->kind, record->name, record->value);
    copy->publicId = record->publicId;
    copy->systemId = record->systemId;
    if (deep) {
        for (const auto& child : record->children) {
            QvDomNodeDataPtr c = cloneData(child, true);
            // The back link must name the copy, or the new child would still lead up into the
            // source tree.
            c->parent = copy;
            copy->children.push_back(std::move(c));
        }
    }
    for (const auto& attr : record->attributes) {
        QvDomNodeDataPtr a = cloneData(attr, false);
        a->parent = copy;
        copy->attributes.push_back(std::move(a));
    }
    return copy;
}

// Matches are appended in document order and the starting record is not tested itself. The name
// must be equal as a whole; there is no wildcard.
void collectElementsByTagName(const QvDomNodeDataPtr& record, const std::string& name, Records& out)
{
    if (!record)
        return;
    walkDescendants(*record, [&](const QvDomNodeDataPtr& child) {
        // Only elements are searched further, so the walk passes over other kinds with all they
        // hold.
        if (child->kind != QvDomKind::Element)
            return false;
        if (child->name == name)
            out.push_back(child);
        return true;
    });
}

// ---- lists ----

QvDomNodeList::QvDomNodeList(const Records& items) : m_items(items) {}

QvDomNode QvDomNodeList::item(int index) const { return itemAt(m_items, index); }

QvDomNode QvDomNodeList::operator[](int index) const { return itemAt(m_items, index); }

QvDomNamedNodeMap::QvDomNamedNodeMap(const Records& items) : m_items(items) {}

QvDomNode QvDomNamedNodeMap::item(int index) const { return itemAt(m_items, index); }

bool QvDomNamedNodeMap::contains(const std::string& name) const { return !namedItem(name).isNull(); }

QvDomNode QvDomNamedNodeMap::namedItem(const std::string& name) const
{
    auto it =
        std::find_if(m_items.begin(), m_items.end(), [&name](const QvDomNodeDataPtr& p) { return p->name == name; });
    return it == m_items.end() ? QvDomNode() : QvDomNode(*it);
}

QvDomNode QvDomNamedNodeMap::setNamedItem(const QvDomNode& node)
{
    // A null result has two meanings: the node was no attribute and was refused, or it was added
    // and replaced nothing.
    if (!node.isAttr())
        return QvDomNode();
    auto it = findNamed(m_items, node.record()->name);
    if (it == m_items.end()) {
        m_items.push_back(node.record());
        return QvDomNode();
    }
    // Takes its own reference before the slot is overwritten, so the old attribute survives to be
    // returned.
    QvDomNode replaced(*it);
    *it = node.record();
    return replaced;
}

QvDomNode QvDomNamedNodeMap::removeNamedItem(const std::string& name)
{
    auto it = findNamed(m_items, name);
    if (it == m_items.end())
        return QvDomNode();
    QvDomNode removed(*it);
    m_items.erase(it);
    return removed;
}

// ---- node ----

QvDomNode::QvDomNode(const QvDomNodeDataPtr& record) : d(record) {}

QvDomNode::~QvDomNode() = default;

// The pointer to member lets one accessor serve the different text fields, with the null test in a
// single place.
const std::string& QvDomNode::field(std::string QvDomNodeData::*member) const { return d ? (*d).*member : kEmpty; }

void QvDomNode::setField(std::string QvDomNodeData::*member, const std::string& text)
{
    if (d)
        (*d).*member = text;
}

int QvDomNode::nodeType() const
{
    // Indexed by kind, so the order must follow the numbering in QvDomKind and have an entry for
    // each kind up to DocumentFragment. Null or out-of-range kinds give 0.
    static const int types[] = {9, 1, 2, 3, 4, 8, 7, 10, 5, 12, 11};
    if (!d || d->kind < 0 || d->kind > QvDomKind::DocumentFragment)
        return 0;
    return types[d->kind];
}

std::string QvDomNode::nodeName() const
{
    if (!d)
        return {};
    switch (d->kind) {
    case QvDomKind::Document: return "#document";
    case QvDomKind::Text: return "#text";
    case QvDomKind::CDATASection: return "#cdata-section";
    case QvDomKind::Comment: return "#comment";
    case QvDomKind::DocumentFragment: return "#document-fragment";
    default: return d->name;
    }
}

std::string QvDomNode::nodeValue() const { return d && hasValue(d->kind) ? d->value : std::string(); }

void QvDomNode::setNodeValue(const std::string& value)
{
    if (d && hasValue(d->kind))
        d->value = value;
}

bool QvDomNode::isCharacterData() const { return d && isCharacterKind(d->kind); }

// An attribute answers with its element, since it carries a back link too. If the parent has been
// destroyed, the weak link yields a null node.
QvDomNode QvDomNode::parentNode() const { return d ? QvDomNode(d->parent.lock()) : QvDomNode(); }

QvDomNode QvDomNode::firstChild() const
{
    return d && !d->children.empty() ? QvDomNode(d->children.front()) : QvDomNode();
}

QvDomNode QvDomNode::lastChild() const
{
    return d && !d->children.empty() ? QvDomNode(d->children.back()) : QvDomNode();
}

QvDomNode QvDomNode::nextSibling() const
{
    QvDomNodeDataPtr parent = d ? d->parent.lock() : nullptr;
    if (!parent)
        return QvDomNode();
    // The position is searched anew at each call, so stepping through n siblings this way costs
    // about n * n / 2 comparisons. An attribute is not in this list and has no sibling.
    auto it = findRecord(parent->children, d.get());
    // The increment runs only if the record was found, as moving past end is not allowed.
    if (it == parent->children.end() || ++it == parent->children.end())
        return QvDomNode();
    return QvDomNode(*it);
}

QvDomNode QvDomNode::previousSibling() const
{
    QvDomNodeDataPtr parent = d ? d->parent.lock() : nullptr;
    if (!parent)
        return QvDomNode();
    auto it = findRecord(parent->children, d.get());
    if (it == parent->children.end() || it == parent->children.begin())
        return QvDomNode();
    return QvDomNode(*(it - 1));
}

QvDomNodeList QvDomNode::childNodes() const { return d ? QvDomNodeList(d->children) : QvDomNodeList(); }

QvDomNamedNodeMap QvDomNode::attributes() const { return d ? QvDomNamedNodeMap(d->attributes) : QvDomNamedNodeMap(); }

bool QvDomNode::hasChildNodes() const { return d && !d->children.empty(); }

bool QvDomNode::hasAttributes() const { return d && !d->attributes.empty(); }

// Looks at direct children only and returns the first element of that name.
QvDomNode QvDomNode::namedItem(const std::string& name) const
{
    if (!d)
        return QvDomNode();
    for (const auto& child : d->children)
        if (child->kind == QvDomKind::Element && child->name == name)
            return QvDomNode(child);
    return QvDomNode();
}

QvDomDocument QvDomNode::ownerDocument() const
{
    // Starts at the node itself, so a document returns itself. A node in no document gets a new,
    // empty document rather than a null one, because the default constructor makes a record.
    for (QvDomNodeDataPtr p = d; p; p = p->parent.lock())
        if (p->kind == QvDomKind::Document)
            return QvDomDocument(p);
    return QvDomDocument();
}

QvDomNode QvDomNode::insertBefore(const QvDomNode& newChild, const QvDomNode& refChild)
{
    const QvDomNodeDataPtr& child = newChild.d;
    if (refusedAsChild(d, child))
        return QvDomNode();
    // The child leaves its old place first, which makes an insert a move. The reference node is
    // looked up only afterwards, since the erase can shift positions in the same list.
    detach(child);
    child->parent = d;
    // Without a reference node, or with one that is no child here, the position is end and the
    // child is appended; appendChild relies on this.
    auto it = refChild.d ? findRecord(d->children, refChild.d.get()) : d->children.end();
    d->children.insert(it, child);
    return QvDomNode(child);
}

QvDomNode QvDomNode::replaceChild(const QvDomNode& newChild, const QvDomNode& oldChild)
{
    const QvDomNodeDataPtr& child = newChild.d;
    if (refusedAsChild(d, child) || !oldChild.d || !listHolds(d->children, oldChild.d.get()))
        return QvDomNode();
    // Replacing a node by itself must stop here: detach would remove it, and the search below
    // would then find nothing to overwrite.
    if (child == oldChild.d)
        return oldChild;
    // Both nodes may be children of the same parent, so the slot is searched after this erase and
    // not before.
    detach(child);
    auto it = findRecord(d->children, oldChild.d.get());
    child->parent = d;
    *it = child;
    oldChild.d->parent.reset();
    return oldChild;
}

QvDomNode QvDomNode::removeChild(const QvDomNode& oldChild)
{
    if (!d || !oldChild.d)
        return QvDomNode();
    auto it = findRecord(d->children, oldChild.d.get());
    if (it == d->children.end())
        return QvDomNode();
    d->children.erase(it);
    // The handle of the caller keeps the record alive after the erase; without this reset it would
    // still name its former parent.
    oldChild.d->parent.reset();
    return oldChild;
}

QvDomNode QvDomNode::appendChild(const QvDomNode& newChild) { return insertBefore(newChild, QvDomNode()); }

QvDomNode QvDomNode::cloneNode(bool deep) const { return QvDomNode(cloneData(d, deep)); }

QvDomNodeList QvDomNode::elementsByTagName(const std::string& name) const
{
    Records out;
    collectElementsByTagName(d, name, out);
    return QvDomNodeList(out);
}

QvDomElement QvDomNode::toElement() const { return QvDomElement(d); }
QvDomAttr QvDomNode::toAttr() const { return QvDomAttr(d); }
QvDomText QvDomNode::toText() const { return QvDomText(d); }
QvDomCDATASection QvDomNode::toCDATASection() const { return QvDomCDATASection(d); }
QvDomComment QvDomNode::toComment() const { return QvDomComment(d); }
QvDomProcessingInstruction QvDomNode::toProcessingInstruction() const { return QvDomProcessingInstruction(d); }
QvDomDocumentType QvDomNode::toDocumentType() const { return QvDomDocumentType(d); }
QvDomEntityReference QvDomNode::toEntityReference() const { return QvDomEntityReference(d); }
QvDomNotation QvDomNode::toNotation() const { return QvDomNotation(d); }
QvDomDocumentFragment QvDomNode::toDocumentFragment() const { return QvDomDocumentFragment(d); }
QvDomDocument QvDomNode::toDocument() const { return QvDomDocument(d); }

// ---- character data ----

int QvDomCharacterData::length() const { return d ? static_cast<int>(d->value.size()) : 0; }

// Offsets count bytes, so a UTF-8 character can be cut in two. From "hello", offset 1 and count 3
// give "ell".
std::string QvDomCharacterData::substringData(int offset, int count) const
{
    size_t len = 0;
    if (!d || !clampRange(d->value, offset, count, len))
        return {};
    return d->value.substr(static_cast<size_t>(offset), len);
}

void QvDomCharacterData::appendData(const std::string& s)
{
    if (d)
        d->value += s;
}

void QvDomCharacterData::insertData(int offset, const std::string& s)
{
    if (!d)
        return;
    // An offset outside the text appends instead of failing. An offset equal to the size is valid
    // here, unlike in replaceData, where it leaves the text unchanged.
    if (offset < 0 || offset > static_cast<int>(d->value.size()))
        d->value += s;
    else
        d->value.insert(static_cast<size_t>(offset), s);
}

void QvDomCharacterData::deleteData(int offset, int count) { replaceData(offset, count, {}); }

void QvDomCharacterData::replaceData(int offset, int count, const std::string& s)
{
    size_t len = 0;
    if (d && clampRange(d->value, offset, count, len))
        d->value.replace(static_cast<size_t>(offset), len, s);
}

// With offset 2, "hello" keeps "he" and the new node holds "llo". The offset is clamped, so a
// negative one moves the whole text and one past the end gives an empty tail.
QvDomText QvDomText::splitText(int offset)
{
    if (!d)
        return QvDomText();
    size_t at = static_cast<size_t>(std::clamp(offset, 0, length()));
    QvDomNodeDataPtr tail = makeRecord(QvDomKind::Text, {}, d->value.substr(at));
    d->value.erase(at);
    if (QvDomNodeDataPtr parent = d->parent.lock()) {
        // A record that is no child (an attribute seen as text) leaves its tail detached.
        auto it = findRecord(parent->children, d.get());
        if (it != parent->children.end()) {
            tail->parent = parent;
            // The tail goes right behind this node, so the text of the parent reads the same as
            // before.
            parent->children.insert(it + 1, tail);
        }
    }
    return QvDomText(tail);
}

// ---- attribute and element ----

QvDomElement QvDomAttr::ownerElement() const
{
    QvDomNodeDataPtr parent = d ? d->parent.lock() : nullptr;
    return parent && parent->kind == QvDomKind::Element ? QvDomElement(parent) : QvDomElement();
}

// The default stands in only for a missing attribute; one that is present but empty returns the
// empty string.
std::string QvDomElement::attribute(const std::string& name, const std::string& defaultValue) const
{
    QvDomAttr attr = attributeNode(name);
    return attr.isNull() ? defaultValue : attr.value();
}

bool QvDomElement::hasAttribute(const std::string& name) const { return !attributeNode(name).isNull(); }

// The result shares the record of the element, so a value changed through it is changed in the
// element.
QvDomAttr QvDomElement::attributeNode(const std::string& name) const
{
    if (!d)
        return QvDomAttr();
    auto it = findNamed(d->attributes, name);
    return it == d->attributes.end() ? QvDomAttr() : QvDomAttr(*it);
}

void QvDomElement::setAttribute(const std::string& name, const std::string& value)
{
    if (!d)
        return;
    auto it = findNamed(d->attributes, name);
    // An existing attribute keeps its record and its place, so handles to it see the new value and
    // the name stays single.
    if (it != d->attributes.end()) {
        (*it)->value = value;
        return;
    }
    QvDomNodeDataPtr attr = makeRecord(QvDomKind::Attribute, name, value);
    attr->parent = d;
    d->attributes.push_back(std::move(attr));
}

void QvDomElement::setAttribute(const std::string& name, int value) { setAttribute(name, std::to_string(value)); }

void QvDomElement::setAttribute(const std::string& name, double value)
{
    std::ostringstream out;
    // A stream writes six significant digits by default: 3.14159265 becomes "3.14159".
    out << value;
    setAttribute(name, out.str());
}

QvDomAttr QvDomElement::setAttributeNode(const QvDomAttr& attr)
{
    if (!d || !attr.isAttr())
        return QvDomAttr();
    const QvDomNodeDataPtr& record = attr.record();
    record->parent = d;
    auto it = findNamed(d->attributes, record->name);
    if (it == d->attributes.end()) {
        d->attributes.push_back(record);
        return QvDomAttr();
    }
    // Holds the former attribute while its slot is overwritten, so that it can be returned.
    QvDomNodeDataPtr old = *it;
    // If the same record is set again, its parent link must stay, since it still belongs to this
    // element.
    if (old != record) {
        *it = record;
        old->parent.reset();
    }
    return QvDomAttr(old);
}

void QvDomElement::removeAttribute(const std::string& name)
{
    if (!d)
        return;
    auto it = findNamed(d->attributes, name);
    if (it == d->attributes.end())
        return;
    (*it)->parent.reset();
    d->attributes.erase(it);
}

QvDomAttr QvDomElement::removeAttributeNode(const QvDomAttr& attr)
{
    if (!d || attr.isNull())
        return QvDomAttr();
    // Searches for this very record; another attribute of the same name is not removed.
    auto it = findRecord(d->attributes, attr.record().get());
    if (it == d->attributes.end())
        return QvDomAttr();
    d->attributes.erase(it);
    attr.record()->parent.reset();
    return attr;
}

// Joins the text at every depth in document order: for <a>x<b>y</b>z</a> it returns "xyz".
// Comments add nothing, and only elements are entered.
std::string QvDomElement::text() const
{
    std::string out;
    if (!d)
        return out;
    walkDescendants(*d, [&out](const QvDomNodeDataPtr& child) {
        if (child->kind == QvDomKind::Text || child->kind == QvDomKind::CDATASection)
            out += child->value;
        return child->kind == QvDomKind::Element;
    });
    return out;
}

void QvDomElement::setText(const std::string& text)
{
    if (!d)
        return;
    // Children held by a handle outlive the clear, so their links are cut first; otherwise they
    // would go on naming this element as their parent.
    for (const auto& child : d->children)
        child->parent.reset();
    d->children.clear();
    // One text node is added even for an empty string, so the element has exactly one child
    // afterwards. Attributes are not touched.
    QvDomNodeDataPtr record = makeRecord(QvDomKind::Text, {}, text);
    record->parent = d;
    d->children.push_back(std::move(record));
}

// ---- document ----

QvDomDocument::QvDomDocument() : QvDomNode(makeRecord(QvDomKind::Document)) {}

// Puts a new record in place of the old one instead of emptying it, so other handles to the former
// document keep their tree.
void QvDomDocument::clear() { d = makeRecord(QvDomKind::Document); }

// Only a root element counts: a document holding just comments or a doctype is still empty.
bool QvDomDocument::isEmpty() const { return documentElement().isNull(); }

// The root is the first element among the direct children; a doctype or comments before it are
// passed over.
QvDomElement QvDomDocument::documentElement() const
{
    if (d)
        for (const auto& child : d->children)
            if (child->kind == QvDomKind::Element)
                return QvDomElement(child);
    return QvDomElement();
}

QvDomDocumentType QvDomDocument::doctype() const
{
    if (d)
        for (const auto& child : d->children)
            if (child->kind == QvDomKind::DocumentType)
                return QvDomDocumentType(child);
    return QvDomDocumentType();
}

// Like the other create functions, this returns a record without a parent. It belongs to no
// document until it is inserted somewhere.
QvDomElement QvDomDocument::createElement(const std::string& tagName)
{
    return QvDomElement(makeRecord(QvDomKind::Element, tagName));
}

QvDomText QvDomDocument::createTextNode(const std::string& data)
{
    return QvDomText(makeRecord(QvDomKind::Text, {}, data));
}

QvDomComment QvDomDocument::createComment(const std::string& data)
{
    return QvDomComment(makeRecord(QvDomKind::Comment, {}, data));
}

QvDomCDATASection QvDomDocument::createCDATASection(const std::string& data)
{
    return QvDomCDATASection(makeRecord(QvDomKind::CDATASection, {}, data));
}

QvDomAttr QvDomDocument::createAttribute(const std::string& name)
{
    return QvDomAttr(makeRecord(QvDomKind::Attribute, name));
}

QvDomProcessingInstruction QvDomDocument::createProcessingInstruction(
    const std::string& target, const std::string& data)
{
    // The target is kept as the name and the data as the value, so nodeName and nodeValue return
    // them without a special case.
    return QvDomProcessingInstruction(makeRecord(QvDomKind::ProcessingInstruction, target, data));
}

QvDomEntityReference QvDomDocument::createEntityReference(const std::string& name)
{
    return QvDomEntityReference(makeRecord(QvDomKind::EntityReference, name));
}

QvDomDocumentFragment QvDomDocument::createDocumentFragment()
{
    return QvDomDocumentFragment(makeRecord(QvDomKind::DocumentFragment));
}

// Import is a plain copy: the source tree is unchanged, and the result still has to be inserted.
QvDomNode QvDomDocument::importNode(const QvDomNode& node, bool deep) { return node.cloneNode(deep); }
