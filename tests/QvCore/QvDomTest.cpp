/*
 * Tests the QvDom node classes, which are light handles onto shared records: copying a handle
 * gives a second view of the same node. Parents own their children, while the link back to the
 * parent is weak, so a tree lives as long as a handle holds its top. Refused operations return a
 * null node and leave the tree as it was, and most tests check both. Trees come from create calls
 * or from setContent, and one edit sequence is compared with python's minidom.
 */
#include "QvCore/QvDom.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Joins the names without a separator, so one-letter tags make the child order readable, as in
// "ADBC". The walk ends at the null handle that follows the last child.
std::string childNames(const QvDomNode& parent)
{
    std::string out;
    for (QvDomNode n = parent.firstChild(); !n.isNull(); n = n.nextSibling())
        out += n.nodeName();
    return out;
}

} // namespace

TEST(QvDom, NullAndEmptyHandles)
{
    QvDomDocument doc;
    EXPECT_FALSE(doc.isNull());
    EXPECT_TRUE(doc.isEmpty());
    EXPECT_TRUE(doc.documentElement().isNull());
    EXPECT_EQ(doc.toString(2), "");

    // A default element is null, unlike a default document, yet every call on it is allowed: reads
    // give neutral values and writes do nothing.
    QvDomElement el;
    EXPECT_TRUE(el.isNull());
    EXPECT_EQ(el.nodeType(), 0);
    EXPECT_EQ(el.nodeName(), "");
    EXPECT_EQ(el.text(), "");
    EXPECT_EQ(el.attributes().count(), 0);
    QvDomElement orphan = doc.createElement("x");
    // Refusing the child must also leave it without a parent.
    EXPECT_TRUE(el.appendChild(orphan).isNull());
    EXPECT_TRUE(orphan.parentNode().isNull());
    el.setAttribute("a", "b");
    EXPECT_EQ(el.attribute("a", "d"), "d");
}

TEST(QvDom, KindsTypesAndConversions)
{
    QvDomDocument doc;
    // The type numbers are those the W3C DOM assigns to nodeType.
    struct Case
    {
        QvDomNode node;
        int type;
        const char* name;
    } cases[] = {
        {doc, 9, "#document"},
        {doc.createElement("w:body"), 1, "w:body"},
        {doc.createAttribute("id"), 2, "id"},
        {doc.createTextNode("t"), 3, "#text"},
        {doc.createCDATASection("c"), 4, "#cdata-section"},
        {doc.createComment("c"), 8, "#comment"},
        {doc.createProcessingInstruction("pi", "d"), 7, "pi"},
        {doc.createEntityReference("ent"), 5, "ent"},
        {doc.createDocumentFragment(), 11, "#document-fragment"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.node.nodeType(), c.type) << c.name;
        EXPECT_EQ(c.node.nodeName(), c.name);
    }
    QvDomText text = doc.createTextNode("t");
    // Converting to the wrong kind gives a handle that is not null, so callers have to test
    // isElement rather than isNull.
    QvDomElement asElement = text.toElement();
    EXPECT_FALSE(asElement.isNull());
    EXPECT_FALSE(asElement.isElement());
    EXPECT_EQ(asElement.tagName(), "");
    EXPECT_TRUE(text.isCharacterData());
    EXPECT_FALSE(doc.createElement("e").isCharacterData());
    EXPECT_EQ(doc.createElement("e").nodeValue(), "");

    QvDomNode copy = text;
    copy.setNodeValue("changed");
    EXPECT_EQ(text.data(), "changed");
}

TEST(QvDom, InsertReplaceRemove)
{
    QvDomDocument doc;
    QvDomElement p = doc.createElement("p");
    QvDomElement a = doc.createElement("A"), b = doc.createElement("B"), c = doc.createElement("C");
    QvDomElement d = doc.createElement("D"), x = doc.createElement("X");
    p.appendChild(a);
    p.appendChild(b);
    p.appendChild(c);
    p.insertBefore(d, b);
    EXPECT_EQ(childNames(p), "ADBC");
    p.removeChild(d);
    // X is not a child of p, so there is no place to insert before and D goes to the end.
    p.insertBefore(d, x);
    EXPECT_EQ(childNames(p), "ABCD");
    p.removeChild(d);
    // The node is taken out of the list before its place is looked up; A is then no longer found
    // as the reference and lands at the end, turning ABC into BCA.
    p.insertBefore(a, a);
    EXPECT_EQ(childNames(p), "BCA");
    // The new node comes first and the old one second. A leaves its own place and takes that of C,
    // so BCA becomes BA, and C is returned detached.
    QvDomNode old = p.replaceChild(a, c);
    EXPECT_EQ(childNames(p), "BA");
    EXPECT_EQ(old.nodeName(), "C");
    EXPECT_TRUE(old.parentNode().isNull());

    QvDomElement other = doc.createElement("O");
    QvDomElement e = doc.createElement("E");
    other.appendChild(e);
    // With X not a child of p, the call is refused before E is moved, so E stays under O.
    EXPECT_TRUE(p.replaceChild(e, x).isNull());
    EXPECT_EQ(e.parentNode().nodeName(), "O");

    // Appending a node that already has a parent moves it.
    p.appendChild(e);
    EXPECT_EQ(childNames(other), "");
    EXPECT_EQ(childNames(p), "BAE");

    QvDomDocument second;
    EXPECT_TRUE(p.appendChild(second).isNull());
    EXPECT_TRUE(p.replaceChild(second, a).isNull());

    QvDomAttr attr = doc.createAttribute("n");
    p.setAttributeNode(attr);
    // An attribute names the element as its parent but is not one of its children, so removeChild
    // does not touch it and it has no siblings.
    EXPECT_TRUE(p.removeChild(attr).isNull());
    EXPECT_TRUE(p.hasAttribute("n"));
    EXPECT_TRUE(attr.nextSibling().isNull());
    EXPECT_EQ(attr.parentNode().nodeName(), "p");
    EXPECT_EQ(attr.ownerElement().tagName(), "p");
}

TEST(QvDom, InsertingUnderOwnDescendantIsRefused)
{
    QvDomDocument doc;
    QvDomElement top = doc.createElement("top");
    QvDomElement mid = doc.createElement("mid");
    QvDomElement low = doc.createElement("low");
    top.appendChild(mid);
    mid.appendChild(low);
    // Putting a node below itself would close a cycle of owning links, which would never be
    // released and would trap any walk through the tree.
    EXPECT_TRUE(low.appendChild(top).isNull());
    EXPECT_TRUE(low.insertBefore(mid, QvDomNode()).isNull());
    EXPECT_TRUE(mid.appendChild(mid).isNull());
    QvDomElement spare = doc.createElement("spare");
    low.appendChild(spare);
    EXPECT_TRUE(low.replaceChild(top, spare).isNull());
    EXPECT_EQ(childNames(top), "mid");
    EXPECT_EQ(childNames(mid), "low");
    EXPECT_EQ(childNames(low), "spare");
    // A leaf may go anywhere but under itself: the shortcut that skips the walk up for it.
    EXPECT_TRUE(spare.appendChild(spare).isNull());
    EXPECT_FALSE(spare.appendChild(doc.createElement("leaf")).isNull());
    // The new leaf's ancestors are spare, low, mid and top, so top must be refused here as well.
    EXPECT_TRUE(spare.firstChild().appendChild(top).isNull());
}

// Built downwards, each new leaf under the deepest node; the chain still refuses to close a cycle.
TEST(QvDom, DeepChainBuiltDownwardsStaysAcyclic)
{
    QvDomDocument doc;
    QvDomElement top = doc.createElement("e");
    doc.appendChild(top);
    QvDomElement low = top;
    for (int i = 0; i < 20000; ++i)
        low = low.appendChild(doc.createElement("e")).toElement();
    EXPECT_EQ(doc.elementsByTagName("e").count(), 20001);
    // The refusal has to find top by climbing the whole chain from low.
    EXPECT_TRUE(low.appendChild(top).isNull());
    EXPECT_EQ(low.firstChild().isNull(), true);
}

TEST(QvDom, ParentLinkIsWeak)
{
    std::weak_ptr<QvDomNodeData> rootRecord;
    QvDomElement kept;
    {
        QvDomDocument doc;
        ASSERT_TRUE(doc.setContent("<r><keep><leaf/></keep><other/></r>"));
        // A weak reference, so that watching the root's record does not keep it alive.
        rootRecord = doc.documentElement().record();
        kept = doc.documentElement().firstChild().toElement();
    }
    // kept owns only its own subtree. Once the document handle is gone the root is freed, the
    // parent link reads as null, and the leaf below kept is still there.
    EXPECT_TRUE(rootRecord.expired());
    EXPECT_TRUE(kept.parentNode().isNull());
    EXPECT_EQ(kept.firstChild().nodeName(), "leaf");
    EXPECT_TRUE(kept.ownerDocument().isEmpty());
}

TEST(QvDom, DeepTreeIsReleasedWithoutRecursion)
{
    // Built from the leaf upwards, so each insert has no ancestors to check.
    QvDomDocument doc;
    QvDomElement top = doc.createElement("e");
    top.setText("deep");
    // Destroying each child from within its parent's destructor would nest 200000 calls deep and
    // could exhaust the stack.
    for (int i = 0; i < 200000; ++i) {
        QvDomElement above = doc.createElement("e");
        above.appendChild(top);
        top = above;
    }
    doc.appendChild(top);
    EXPECT_EQ(doc.documentElement().text(), "deep");
    EXPECT_EQ(doc.elementsByTagName("e").count(), 200001);
    // This handle also owns the tree, so it is dropped first; otherwise clear would release
    // nothing.
    top = QvDomElement();
    doc.clear();
    EXPECT_TRUE(doc.isEmpty());
}

TEST(QvDom, Attributes)
{
    QvDomDocument doc;
    QvDomElement e = doc.createElement("e");
    e.setAttribute("n", 1);
    e.setAttribute("m", 2);
    // Setting an existing name changes its value in place: n keeps position 0 and the count stays
    // at 2.
    e.setAttribute("n", 3);
    QvDomNamedNodeMap map = e.attributes();
    ASSERT_EQ(map.count(), 2);
    EXPECT_EQ(map.item(0).nodeName(), "n");
    EXPECT_EQ(map.item(0).nodeValue(), "3");
    EXPECT_EQ(map.item(1).nodeName(), "m");
    EXPECT_TRUE(map.item(2).isNull());

    struct
    {
        double value;
        // Doubles are written with six significant digits and no trailing zeros, so 1234567 loses
        // its last digit.
        const char* text;
    } numbers[] = {{0.1, "0.1"}, {2.0, "2"}, {1234567.0, "1.23457e+06"}, {0.0000001, "1e-07"}};
    for (const auto& n : numbers) {
        e.setAttribute("d", n.value);
        EXPECT_EQ(e.attribute("d"), n.text);
    }
    e.setAttribute("i", -7);
    EXPECT_EQ(e.attribute("i"), "-7");

    // attributes() returns a separate map, so removing n from it does not alter the element, which
    // still has n, m, d and i.
    map.removeNamedItem("n");
    EXPECT_TRUE(e.hasAttribute("n"));
    EXPECT_EQ(e.attributes().count(), 4);
    EXPECT_TRUE(map.setNamedItem(doc.createTextNode("x")).isNull());

    QvDomAttr fresh = doc.createAttribute("m");
    fresh.setValue("new");
    // The attribute with the same name is handed back detached, and the new one takes over its
    // position.
    QvDomAttr replaced = e.setAttributeNode(fresh);
    EXPECT_EQ(replaced.value(), "2");
    EXPECT_TRUE(replaced.ownerElement().isNull());
    EXPECT_EQ(e.attribute("m"), "new");
    EXPECT_EQ(e.attributes().item(1).nodeValue(), "new");

    EXPECT_EQ(e.removeAttributeNode(fresh).value(), "new");
    EXPECT_TRUE(e.removeAttributeNode(fresh).isNull());
    e.removeAttribute("n");
    EXPECT_FALSE(e.hasAttribute("n"));

    // XML forbids repeated attribute names, but this parser keeps both; looking up by name finds
    // the first.
    ASSERT_TRUE(doc.setContent("<a k=\"1\" k='2'/>"));
    EXPECT_EQ(doc.documentElement().attributes().count(), 2);
    EXPECT_EQ(doc.documentElement().attribute("k", "d"), "1");
}

TEST(QvDom, TextSetTextAndSplit)
{
    QvDomDocument doc;
    ASSERT_TRUE(doc.setContent("<r>x<!--c--><i>y</i><![CDATA[z]]><?p q?></r>"));
    QvDomElement r = doc.documentElement();
    // Text and CDATA are joined in document order, including those of nested elements; the comment
    // and the processing instruction add nothing.
    EXPECT_EQ(r.text(), "xyz");

    QvDomNode firstChild = r.firstChild();
    r.setText("");
    EXPECT_EQ(r.childNodes().count(), 1);
    EXPECT_TRUE(r.firstChild().isText());
    // setText drops all earlier children; a handle to one of them stays usable but has no parent.
    EXPECT_TRUE(firstChild.parentNode().isNull());

    QvDomText t = r.firstChild().toText();
    t.setData("abc");
    // Offsets are clamped to the text: -5 acts as 0, so everything moves to the new node, and 100
    // acts as 3, which adds an empty third node after tail.
    QvDomText tail = t.splitText(-5);
    EXPECT_EQ(t.data(), "");
    EXPECT_EQ(tail.data(), "abc");
    EXPECT_EQ(t.nextSibling().nodeValue(), "abc");
    tail.splitText(100);
    EXPECT_EQ(r.childNodes().count(), 3);
    EXPECT_EQ(tail.data(), "abc");
    QvDomText loose = doc.createTextNode("hello");
    // A node without a parent can be split too: "hello" gives "he" and "llo", and the second half
    // has no parent either.
    EXPECT_TRUE(loose.splitText(2).parentNode().isNull());
    EXPECT_EQ(loose.data(), "he");
}

TEST(QvDom, CharacterDataEditing)
{
    QvDomDocument doc;
    QvDomText t = doc.createTextNode("hello");
    // A count of -1 means up to the end. An offset at the end or below 0 gives no text.
    EXPECT_EQ(t.substringData(1, -1), "ello");
    EXPECT_EQ(t.substringData(5, 1), "");
    EXPECT_EQ(t.substringData(-1, 2), "");
    // For insertion an offset of -1 means the end, while replaceData with an offset past the end
    // changes nothing.
    t.insertData(-1, "x");
    EXPECT_EQ(t.data(), "hellox");
    t.deleteData(2, 100);
    EXPECT_EQ(t.data(), "he");
    t.replaceData(10, 1, "zz");
    EXPECT_EQ(t.data(), "he");
    t.replaceData(0, 1, "ZZ");
    EXPECT_EQ(t.data(), "ZZe");
    t.appendData("!");
    EXPECT_EQ(t.length(), 4);
    // Length counts bytes, not characters: this single letter takes two bytes in UTF-8.
    EXPECT_EQ(doc.createTextNode("\xc3\xa9").length(), 2);
}

TEST(QvDom, ElementsByTagNameCloneAndOwner)
{
    QvDomDocument doc;
    ASSERT_TRUE(doc.setContent("<r><a><a/></a><b x='1'><a/></b></r>"));
    QvDomElement r = doc.documentElement();
    r.insertBefore(doc.createElement("*"), r.firstChild());
    // The star is an ordinary name here and not a wildcard, so only the element really called "*"
    // is found.
    EXPECT_EQ(r.elementsByTagName("*").count(), 1);
    // All depths are searched, but the starting element is not counted, which is why r finds no
    // "r" below itself while the document finds one.
    EXPECT_EQ(r.elementsByTagName("a").count(), 3);
    EXPECT_EQ(r.elementsByTagName("r").count(), 0);
    EXPECT_EQ(doc.elementsByTagName("r").count(), 1);

    QvDomDocumentFragment frag = doc.createDocumentFragment();
    frag.appendChild(doc.createElement("a"));
    r.appendChild(frag);
    // The fragment's own "a" is not found through r, so the count stays at 3.
    EXPECT_EQ(r.elementsByTagName("a").count(), 3);

    QvDomElement b = r.namedItem("b").toElement();
    QvDomNode shallow = b.cloneNode(false);
    EXPECT_EQ(shallow.attributes().count(), 1);
    EXPECT_FALSE(shallow.hasChildNodes());
    EXPECT_TRUE(shallow.parentNode().isNull());
    QvDomNode deep = doc.importNode(b, true);
    EXPECT_EQ(deep.firstChild().nodeName(), "a");
    // A deep copy gets attributes of its own, whose parent is the copy and not the original b.
    EXPECT_EQ(deep.attributes().item(0).parentNode().record(), deep.record());

    EXPECT_EQ(b.ownerDocument().record(), doc.record());
    QvDomElement loose = doc.createElement("loose");
    // A node outside any document reports an empty one, made anew on each call, so two calls give
    // different records.
    EXPECT_TRUE(loose.ownerDocument().isEmpty());
    EXPECT_NE(loose.ownerDocument().record(), loose.ownerDocument().record());
}

TEST(QvDom, EditsAgreeWithMinidom)
{
    // The same edit sequence through python's minidom: the child order must agree.
    std::string expected =
        qvTestPython("from xml.dom.minidom import Document\n"
                     "d=Document(); p=d.createElement(\"p\")\n"
                     "n={k: d.createElement(k) for k in \"ABCDE\"}\n"
                     "[p.appendChild(n[k]) for k in \"ABC\"]\n"
                     "p.insertBefore(n[\"D\"], n[\"B\"]); p.replaceChild(n[\"E\"], n[\"A\"])\n"
                     "p.appendChild(n[\"B\"]); p.removeChild(n[\"C\"]); p.insertBefore(n[\"A\"], n[\"D\"])\n"
                     "print(\"\".join(c.tagName for c in p.childNodes))\n",
            "");
    QvDomDocument doc;
    QvDomElement p = doc.createElement("p");
    QvDomElement n[5];
    for (int i = 0; i < 5; ++i)
        n[i] = doc.createElement(std::string(1, static_cast<char>('A' + i)));
    for (int i = 0; i < 3; ++i)
        p.appendChild(n[i]);
    // n[0] to n[4] stand for A to E. The order runs ABC, ADBC, EDBC, EDCB, EDB and finally EADB.
    p.insertBefore(n[3], n[1]);
    p.replaceChild(n[4], n[0]);
    p.appendChild(n[1]);
    p.removeChild(n[2]);
    p.insertBefore(n[0], n[3]);
    // python's print ends its line, hence the added newline.
    EXPECT_EQ(childNames(p) + "\n", expected);
}
