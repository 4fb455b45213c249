/*
 * Each node is one reference-counted record, and the classes from QvDomNode down are handles that
 * hold a pointer to it. Copying a handle therefore shares the node, and a change made through one
 * copy shows in the others. Ownership runs downward through the children and attributes vectors,
 * while the way up is a weak link. The typed handles add methods but no data, so turning one into
 * a plain QvDomNode by value loses nothing. Their accessors mostly reach the record through
 * field() and setField(), which take a pointer to the string wanted.
 */
#pragma once

// A small document object model: node records shared by light handles.
// Parsing and printing live in QvXmlParser.cpp and QvXmlWriter.cpp.

#include <memory>
#include <string>
#include <vector>

// Record kinds (not the W3C node type numbers, see QvDomNode::nodeType).
namespace QvDomKind {
// The enum is unscoped, so its values convert to the plain int of QvDomNodeData::kind, while the
// namespace keeps short names such as Text out of the global scope. Do not compare these with
// nodeType(): Comment is 5 here but 8 in the W3C numbering.
enum : int {
    Document = 0,
    Element = 1,
    Attribute = 2,
    Text = 3,
    CDATASection = 4,
    Comment = 5,
    ProcessingInstruction = 6,
    DocumentType = 7,
    EntityReference = 8,
    Notation = 9,
    DocumentFragment = 10,
};
}

// One layout serves every kind, and the kind decides which strings carry meaning. A record lives
// as long as its parent's vector, a list or a handle still points to it.
struct QvDomNodeData
{
    // Document is the default, so a record built without arguments is an empty document.
    int kind = QvDomKind::Document;
    // Holds the tag name of an element, the target of a processing instruction, and the name of an
    // attribute, document type, entity reference or notation.
    std::string name;
    // Holds the text of character data, the value of an attribute and the data of a processing
    // instruction.
    std::string value;
    // Read, like systemId, by the document type and notation handles.
    std::string publicId;
    std::string systemId;
    // Weak, so a child never keeps its parent (and the whole tree) alive.
    std::weak_ptr<QvDomNodeData> parent;
    // Vector order is the sibling order, as records carry no sibling links or index of their own.
    std::vector<std::shared_ptr<QvDomNodeData>> children;
    // Kept apart from children, so a walk over the child vector does not meet attributes.
    std::vector<std::shared_ptr<QvDomNodeData>> attributes;

    QvDomNodeData() = default;
    // Sets kind, name and value at most; the two ids and the parent link start empty and have to
    // be filled in afterwards.
    QvDomNodeData(int k, std::string n = {}, std::string v = {});
    // Tears deep trees down without recursing once per level.
    ~QvDomNodeData();
    // A memberwise copy would put the same child records under two parents, while each child has
    // room for one parent link. Use cloneData() for a copy.
    QvDomNodeData(const QvDomNodeData&) = delete;
    QvDomNodeData& operator=(const QvDomNodeData&) = delete;
};

using QvDomNodeDataPtr = std::shared_ptr<QvDomNodeData>;

std::shared_ptr<QvDomNodeData> cloneData(const std::shared_ptr<QvDomNodeData>& record, bool deep);
void collectElementsByTagName(const std::shared_ptr<QvDomNodeData>& record, const std::string& name,
    std::vector<std::shared_ptr<QvDomNodeData>>& out);

// The list and map classes below return QvDomNode by value before it is defined. That is legal for
// a declaration, but the bodies need the complete type and so cannot be written inline there.
class QvDomNode;
class QvDomCharacterData;
class QvDomText;
class QvDomCDATASection;
class QvDomComment;
class QvDomElement;
class QvDomAttr;
class QvDomProcessingInstruction;
class QvDomDocumentType;
class QvDomEntityReference;
class QvDomNotation;
class QvDomDocumentFragment;
class QvDomDocument;

// Holds its own vector of strong pointers and no link to where they came from. A record in it
// stays alive after leaving the tree, but the list does not keep that record's parent alive.
class QvDomNodeList
{
public:
    QvDomNodeList() = default;
    explicit QvDomNodeList(const std::vector<std::shared_ptr<QvDomNodeData>>& items);
    int count() const { return static_cast<int>(m_items.size()); }
    int length() const { return count(); }
    bool isEmpty() const { return m_items.empty(); }
    QvDomNode item(int index) const;
    QvDomNode operator[](int index) const;

private:
    std::vector<std::shared_ptr<QvDomNodeData>> m_items;
};

// The vector belongs to the map but the records in it are shared, so a value changed in one of
// them is seen through other handles to the same attribute.
class QvDomNamedNodeMap
{
public:
    QvDomNamedNodeMap() = default;
    explicit QvDomNamedNodeMap(const std::vector<std::shared_ptr<QvDomNodeData>>& items);
    int count() const { return static_cast<int>(m_items.size()); }
    int length() const { return count(); }
    QvDomNode item(int index) const;
    bool contains(const std::string& name) const;
    QvDomNode namedItem(const std::string& name) const;
    QvDomNode setNamedItem(const QvDomNode& node);
    QvDomNode removeNamedItem(const std::string& name);

private:
    std::vector<std::shared_ptr<QvDomNodeData>> m_items;
};

// A const handle protects the pointer, not the node: record() gives write access to the record
// even on a const handle.
class QvDomNode
{
public:
    QvDomNode() = default;
    // Not explicit, so a record pointer can be returned or passed where a node is expected. The
    // typed classes inherit this constructor.
    QvDomNode(const std::shared_ptr<QvDomNodeData>& record);
    virtual ~QvDomNode();
    // With the destructor and copy operations declared, no move operations are generated. Moving
    // from a handle therefore copies the pointer, and the source does not become null.
    QvDomNode(const QvDomNode&) = default;
    QvDomNode& operator=(const QvDomNode&) = default;

    // The shared record behind the handle (null for a null node).
    const std::shared_ptr<QvDomNodeData>& record() const { return d; }

    bool isNull() const { return !d; }
    int nodeType() const;
    std::string nodeName() const;
    std::string nodeValue() const;
    void setNodeValue(const std::string& value);

    // The link upward is weak, so a handle to a child does not hold its ancestors. Keep the
    // document or another owner alive while walking up.
    QvDomNode parentNode() const;
    QvDomNode firstChild() const;
    QvDomNode lastChild() const;
    // With no sibling link in the record, a neighbour has to be found through the parent's child
    // vector. For long runs of siblings, walking childNodes() by index avoids repeating that
    // search.
    QvDomNode nextSibling() const;
    QvDomNode previousSibling() const;
    QvDomNodeList childNodes() const;
    QvDomNamedNodeMap attributes() const;
    bool hasChildNodes() const;
    bool hasAttributes() const;
    QvDomNode namedItem(const std::string& name) const;
    QvDomDocument ownerDocument() const;

    QvDomNode insertBefore(const QvDomNode& newChild, const QvDomNode& refChild);
    QvDomNode replaceChild(const QvDomNode& newChild, const QvDomNode& oldChild);
    QvDomNode removeChild(const QvDomNode& oldChild);
    QvDomNode appendChild(const QvDomNode& newChild);
    QvDomNode cloneNode(bool deep) const;
    QvDomNodeList elementsByTagName(const std::string& name) const;
    std::string toString(int indent) const;

    bool isElement() const { return isKind(QvDomKind::Element); }
    bool isAttr() const { return isKind(QvDomKind::Attribute); }
    bool isText() const { return isKind(QvDomKind::Text); }
    bool isCDATASection() const { return isKind(QvDomKind::CDATASection); }
    bool isComment() const { return isKind(QvDomKind::Comment); }
    bool isProcessingInstruction() const { return isKind(QvDomKind::ProcessingInstruction); }
    bool isDocumentType() const { return isKind(QvDomKind::DocumentType); }
    bool isEntityReference() const { return isKind(QvDomKind::EntityReference); }
    bool isNotation() const { return isKind(QvDomKind::Notation); }
    bool isDocumentFragment() const { return isKind(QvDomKind::DocumentFragment); }
    bool isDocument() const { return isKind(QvDomKind::Document); }
    // QvDomKind has no value for character data as such, so this cannot be a single isKind() test
    // like those above.
    bool isCharacterData() const;

    // The typed classes derive from this one and are still incomplete here, so these conversions
    // can be declared but not defined inline.
    QvDomElement toElement() const;
    QvDomAttr toAttr() const;
    QvDomText toText() const;
    QvDomCDATASection toCDATASection() const;
    QvDomComment toComment() const;
    QvDomProcessingInstruction toProcessingInstruction() const;
    QvDomDocumentType toDocumentType() const;
    QvDomEntityReference toEntityReference() const;
    QvDomNotation toNotation() const;
    QvDomDocumentFragment toDocumentFragment() const;
    QvDomDocument toDocument() const;

protected:
    // The null test guards the dereference and makes every inline kind test above false on a null
    // handle.
    bool isKind(int kind) const { return d && d->kind == kind; }
    // The field of a named accessor, or an empty text on a null handle.
    const std::string& field(std::string QvDomNodeData::*member) const;
    // The member pointer picks the string to write: setData() passes value, setTagName() passes
    // name. One routine can so serve all the named setters.
    void setField(std::string QvDomNodeData::*member, const std::string& text);

    // The sole data member in the whole handle hierarchy. Adding one to a derived class would lose
    // it whenever that handle is copied into a QvDomNode.
    std::shared_ptr<QvDomNodeData> d;
};

class QvDomCharacterData : public QvDomNode
{
public:
    using QvDomNode::QvDomNode;
    QvDomCharacterData() = default;
    // Returns a copy, not the reference that field() yields, so the text stays valid after the
    // node is changed or released.
    std::string data() const { return field(&QvDomNodeData::value); }
    void setData(const std::string& data) { setField(&QvDomNodeData::value, data); }
    int length() const;
    std::string substringData(int offset, int count) const;
    void appendData(const std::string& s);
    void insertData(int offset, const std::string& s);
    void deleteData(int offset, int count);
    void replaceData(int offset, int count, const std::string& s);
};

class QvDomText : public QvDomCharacterData
{
public:
    using QvDomCharacterData::QvDomCharacterData;
    QvDomText() = default;
    QvDomText splitText(int offset);
};

// Derives from QvDomCharacterData and not from QvDomText, so it has no splitText(), and isText()
// is false for its kind.
class QvDomCDATASection : public QvDomCharacterData
{
public:
    using QvDomCharacterData::QvDomCharacterData;
    QvDomCDATASection() = default;
};

class QvDomComment : public QvDomCharacterData
{
public:
    using QvDomCharacterData::QvDomCharacterData;
    QvDomComment() = default;
};

class QvDomAttr : public QvDomNode
{
public:
    using QvDomNode::QvDomNode;
    QvDomAttr() = default;
    std::string name() const { return field(&QvDomNodeData::name); }
    std::string value() const { return field(&QvDomNodeData::value); }
    void setValue(const std::string& value) { setField(&QvDomNodeData::value, value); }
    // The record keeps no flag for this, so the answer is true even on a null handle.
    bool specified() const { return true; }
    QvDomElement ownerElement() const;
};

class QvDomElement : public QvDomNode
{
public:
    using QvDomNode::QvDomNode;
    QvDomElement() = default;
    std::string tagName() const { return field(&QvDomNodeData::name); }
    void setTagName(const std::string& name) { setField(&QvDomNodeData::name, name); }
    std::string attribute(const std::string& name, const std::string& defaultValue = {}) const;
    bool hasAttribute(const std::string& name) const;
    QvDomAttr attributeNode(const std::string& name) const;
    void setAttribute(const std::string& name, const std::string& value);
    // The value must not be null, since building a std::string from a null pointer is undefined.
    void setAttribute(const std::string& name, const char* value) { setAttribute(name, std::string(value)); }
    // A bool, char or short argument lands here by promotion, so true arrives as 1 and 'A' as its
    // character code. A long argument is ambiguous between this and the double overload and needs
    // a cast.
    void setAttribute(const std::string& name, int value);
    void setAttribute(const std::string& name, double value);
    QvDomAttr setAttributeNode(const QvDomAttr& attr);
    void removeAttribute(const std::string& name);
    QvDomAttr removeAttributeNode(const QvDomAttr& attr);
    std::string text() const;
    void setText(const std::string& text);
    // The qualified call is needed: without QvDomNode:: the function would call itself forever.
    QvDomNodeList elementsByTagName(const std::string& name) const { return QvDomNode::elementsByTagName(name); }
};

class QvDomProcessingInstruction : public QvDomNode
{
public:
    using QvDomNode::QvDomNode;
    QvDomProcessingInstruction() = default;
    std::string target() const { return field(&QvDomNodeData::name); }
    std::string data() const { return field(&QvDomNodeData::value); }
    void setData(const std::string& data) { setField(&QvDomNodeData::value, data); }
};

class QvDomDocumentType : public QvDomNode
{
public:
    using QvDomNode::QvDomNode;
    QvDomDocumentType() = default;
    std::string name() const { return field(&QvDomNodeData::name); }
    std::string publicId() const { return field(&QvDomNodeData::publicId); }
    std::string systemId() const { return field(&QvDomNodeData::systemId); }
};

class QvDomEntityReference : public QvDomNode
{
public:
    using QvDomNode::QvDomNode;
    QvDomEntityReference() = default;
    std::string name() const { return field(&QvDomNodeData::name); }
};

// QvDomDocument declares no create method for this kind, nor for document types.
class QvDomNotation : public QvDomNode
{
public:
    using QvDomNode::QvDomNode;
    QvDomNotation() = default;
    std::string name() const { return field(&QvDomNodeData::name); }
    std::string publicId() const { return field(&QvDomNodeData::publicId); }
    std::string systemId() const { return field(&QvDomNodeData::systemId); }
};

class QvDomDocumentFragment : public QvDomNode
{
public:
    using QvDomNode::QvDomNode;
    QvDomDocumentFragment() = default;
};

// The one handle whose default constructor does not give null. The inherited constructor still
// wraps an existing record without making a new one.
class QvDomDocument : public QvDomNode
{
public:
    using QvDomNode::QvDomNode;
    // Not null: a fresh empty document record.
    QvDomDocument();

    void clear();
    bool isEmpty() const;
    QvDomElement documentElement() const;
    QvDomDocumentType doctype() const;

    QvDomElement createElement(const std::string& tagName);
    QvDomText createTextNode(const std::string& data);
    QvDomComment createComment(const std::string& data);
    QvDomCDATASection createCDATASection(const std::string& data);
    QvDomAttr createAttribute(const std::string& name);
    QvDomProcessingInstruction createProcessingInstruction(const std::string& target, const std::string& data);
    QvDomEntityReference createEntityReference(const std::string& name);
    QvDomDocumentFragment createDocumentFragment();
    QvDomNode importNode(const QvDomNode& node, bool deep);
    QvDomNodeList elementsByTagName(const std::string& name) const { return QvDomNode::elementsByTagName(name); }

    // Parses XML text; on failure the document keeps its tree and the message carries
    // " (行 L, 列 C)". Defined in QvXmlParser.cpp.
    bool setContent(const std::string& text, std::string* errorMessage = nullptr, int* errorLine = nullptr,
        int* errorColumn = nullptr);
    bool setContent(
        const char* text, std::string* errorMessage = nullptr, int* errorLine = nullptr, int* errorColumn = nullptr);
    std::string toString(int indent) const { return QvDomNode::toString(indent); }
};
