/*
 * Checks how XML documents are built, written as text, loaded and queried, by comparing exact
 * output strings and node handles. An element comes from a document's CreateElement but shows up
 * in text and queries only once SetDocumentElement or AddChildNode has put it into the tree, so
 * the build tests look at both states. Handles stay usable when their element moves, is replaced
 * or loses its document. A query without a match gives a handle equal to a default-constructed
 * CNXXMLNode2, while a refused operation throws CNXException. The query tests share a fixture that
 * loads the same request text anew for each test.
 */
#include "CNXException.h"
#include "xml/CNXXMLDocument2.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{
// The information response, built in the order the support handler uses.
TEST(CNXXMLDocument2Build, ElementsCreatedFirstAndAttachedLater)
{
    CNXXMLDocument2 document;
    CNXXMLElement2 info = document.CreateElement("varoSvcInfo");
    document.SetDocumentElement(info);
    CNXXMLElement2 addresses = document.CreateElement("Addresses");
    // With false the element itself moves into the tree, so the handle in hand goes on building it
    // in place: the addresses below are added after this call and still appear in the text.
    info.AddChildNode(addresses, false);
    for (const char* name : {"a.b", "c.d"})
    {
        CNXXMLElement2 address = document.CreateElement("Address");
        address.SetValue(name);
        address.SetAttribute("RegOpt", "UNIQUE");
        addresses.AddChildNode(address, false);
    }
    CNXXMLElement2 dispatchers = document.CreateElement("Dispatchers");
    info.AddChildNode(dispatchers, false);
    // A handle keeps working after its element moved into the document.
    dispatchers.SetAttribute("Count", "0");

    // The comparison is exact, so it also shows that the writer adds no declaration, line breaks
    // or indentation of its own, and that an element without content is written in the short form.
    EXPECT_EQ(document.ToString(), "<varoSvcInfo><Addresses><Address RegOpt=\"UNIQUE\">a.b</Address>"
                                   "<Address RegOpt=\"UNIQUE\">c.d</Address></Addresses>"
                                   "<Dispatchers Count=\"0\"/></varoSvcInfo>");
    EXPECT_EQ(document.GetDocumentElement(), info);
}

TEST(CNXXMLDocument2Build, DetachedElementsStayOutOfTextAndQueries)
{
    CNXXMLDocument2 document;
    EXPECT_TRUE(document.IsEmpty());
    EXPECT_EQ(document.ToString(), "");
    CNXXMLElement2 root = document.CreateElement("Root");
    CNXXMLElement2 loose = document.CreateElement("Loose");
    // Two elements exist by now, yet the document counts as empty until one of them is attached.
    EXPECT_TRUE(document.IsEmpty());
    document.SetDocumentElement(root);

    EXPECT_EQ(document.ToString(), "<Root/>");
    // The document created this element, but a query walks the attached tree and cannot meet it.
    EXPECT_EQ(document.SelectSingleNode("//Loose"), CNXXMLNode2());
    // From the detached element, only its own subtree is reachable.
    EXPECT_EQ(loose.SelectSingleNode("//Root"), CNXXMLNode2());
    // Being detached does not make the element unusable as a starting point: "." gives back a
    // handle equal to the one asked.
    EXPECT_EQ(loose.SelectSingleNode("."), loose);
}

TEST(CNXXMLDocument2Build, ReplacedDocumentElementStaysUsable)
{
    CNXXMLDocument2 document;
    CNXXMLElement2 first = document.CreateElement("First");
    document.SetDocumentElement(first);
    CNXXMLElement2 second = document.CreateElement("Second");
    document.SetDocumentElement(second);

    // Replacing the document element detaches the old one without destroying it, so a write
    // through its handle works and leaves the document's text alone.
    first.SetValue("still here");
    EXPECT_EQ(first.GetValue(), "still here");
    EXPECT_EQ(document.ToString(), "<Second/>");
    EXPECT_EQ(document.GetDocumentElement(), second);
}

TEST(CNXXMLDocument2Build, HandlesOutliveTheDocument)
{
    // Declared outside the inner block so that it is still there after the document is destroyed;
    // from then on the handle alone has to keep the element alive.
    CNXXMLElement2 element;
    {
        CNXXMLDocument2 document;
        element = document.CreateElement("Alone");
        document.SetDocumentElement(element);
    }
    element.SetAttribute("x", "1");
    EXPECT_EQ(element.GetAttribute("x"), "1");
}

TEST(CNXXMLDocument2Build, CopiesAreDeep)
{
    CNXXMLDocument2 original;
    original.Load("<a><b>one</b></a>");
    CNXXMLDocument2 copy(original);
    // The write goes through the copy. If the two shared nodes, the original's text would change
    // with it.
    copy.SelectSingleNode("a/b").SetValue("two");

    EXPECT_EQ(original.ToString(), "<a><b>one</b></a>");
    EXPECT_EQ(copy.ToString(), "<a><b>two</b></a>");
    // Assignment replaces what the target held before, just as the copy constructor fills a new
    // document.
    original = copy;
    EXPECT_EQ(original.ToString(), "<a><b>two</b></a>");
}

TEST(CNXXMLDocument2Build, RefusedAppends)
{
    CNXXMLDocument2 document;
    CNXXMLElement2 outer = document.CreateElement("Outer");
    CNXXMLElement2 inner = document.CreateElement("Inner");
    outer.AddChildNode(inner, false);
    // inner already sits below outer, so this append would close a cycle in the tree.
    EXPECT_THROW(inner.AddChildNode(outer, false), CNXException);
    // A null handle is refused on either side of the call, as the child here and as the parent in
    // the next line.
    EXPECT_THROW(outer.AddChildNode(CNXXMLElement2(), false), CNXException);
    EXPECT_THROW(CNXXMLElement2().AddChildNode(inner, false), CNXException);

    CNXXMLDocument2 other;
    CNXXMLElement2 foreign = other.CreateElement("Foreign");
    foreign.SetValue("x");
    // An element belongs to the document that created it and cannot move to another one, neither
    // as a child nor as the document element. Passing true makes a copy instead and returns the
    // handle of that copy, which therefore differs from the source handle.
    EXPECT_THROW(outer.AddChildNode(foreign, false), CNXException);
    EXPECT_THROW(document.SetDocumentElement(foreign), CNXException);
    CNXXMLNode2 copied = outer.AddChildNode(foreign, true);
    EXPECT_EQ(copied.GetValue(), "x");
    EXPECT_NE(copied, foreign);

    document.SetDocumentElement(outer);
    // Shows that the refused calls left no trace: Inner is there once, and the one Foreign is the
    // copy.
    EXPECT_EQ(document.ToString(), "<Outer><Inner/><Foreign>x</Foreign></Outer>");
    // inner is already a child of outer, so it cannot become the document element as well.
    EXPECT_THROW(document.SetDocumentElement(inner), CNXException);
}

TEST(CNXXMLDocument2Build, NamesMustBeXMLNames)
{
    CNXXMLDocument2 document;
    // Covers the empty name, a wrong first character (digit, hyphen) and characters not allowed
    // anywhere in a name (space, markup, quote). Attribute names follow the same rule as element
    // names.
    for (const std::string name : {"", "1st", "a b", "a<b", "a>", "a&b", "-x", "a\"b"})
    {
        SCOPED_TRACE(name);
        EXPECT_THROW(document.CreateElement(name), CNXException);
        CNXXMLElement2 element = document.CreateElement("e");
        EXPECT_THROW(element.SetAttribute(name, "v"), CNXException);
    }
    // Colon, hyphen, dot, underscore and digits are all fine after the first character.
    EXPECT_NO_THROW(document.CreateElement("ns:a-b.c_1"));
}

// One value with its two written forms, kept apart because the rules differ: ">" is escaped in
// text but not in attributes, and the double quote in attributes but not in text.
struct CEscapeCase
{
    const char* m_value;
    const char* m_text;      // the element's text as written
    const char* m_attribute; // the attribute as written
};

TEST(CNXXMLDocument2Text, MarkupCharactersAreEscapedAndReadBack)
{
    const CEscapeCase cases[] = {
        {"a<b", "a&lt;b", "a&lt;b"},
        {"a&b", "a&amp;b", "a&amp;b"},
        {"a>b", "a&gt;b", "a>b"},
        {"say \"hi\"", "say \"hi\"", "say &quot;hi&quot;"},
        {"it's", "it's", "it's"},
        {"</Address><x/>", "&lt;/Address&gt;&lt;x/&gt;", "&lt;/Address>&lt;x/>"},
    };
    for (const CEscapeCase& c : cases)
    {
        SCOPED_TRACE(c.m_value);
        CNXXMLDocument2 document;
        CNXXMLElement2 element = document.CreateElement("E");
        document.SetDocumentElement(element);
        element.SetValue(c.m_value);
        element.SetAttribute("A", c.m_value);
        // For the value a>b the whole text is <E A="a>b">a&gt;b</E>.
        EXPECT_EQ(document.ToString(), std::string("<E A=\"") + c.m_attribute + "\">" + c.m_text + "</E>");

        CNXXMLDocument2 reread;
        reread.Load(document.ToString());
        // Escaping must be undone on loading, so both places give back the raw value, not the
        // written form.
        EXPECT_EQ(reread.GetDocumentElement().GetValue(), c.m_value);
        EXPECT_EQ(reread.GetDocumentElement().GetAttribute("A"), c.m_value);
    }
}

TEST(CNXXMLDocument2Text, EscapedTextPutInByHandReadsBackUnchanged)
{
    // The third value would close Name and Alias early and add an element if it went in raw. The
    // empty value checks that nothing in, nothing out holds too.
    for (const std::string value : {"plain.address", "a<b>&\"c'd", "</Name></Alias><Injected/>", ""})
    {
        SCOPED_TRACE(value);
        const std::string text = "<Alias><Name>" + CNXXMLDocument2::EscapeText(value) + "</Name></Alias>";
        CNXXMLDocument2 document;
        document.Load(text);
        EXPECT_EQ(document.SelectSingleNode("Alias/Name").GetValue(), value);
        // True only if the query found nothing, which means the value stayed text and did not turn
        // into markup.
        EXPECT_FALSE(document.SelectSingleNode("//Injected") != CNXXMLNode2());
    }
    EXPECT_EQ(CNXXMLDocument2::EscapeText("svc.peer.one"), "svc.peer.one") << "addresses pass unchanged";
}

TEST(CNXXMLDocument2Text, LoadedLayoutAndCommentsSurvive)
{
    // Declaration, comment, line breaks and indentation must all come back, so the loader has to
    // keep text nodes that hold nothing but white space.
    const std::string text = "<?xml version=\"1.0\"?>\n<!-- note -->\n<a>\n  <b x=\"1\">t</b>\n</a>";
    CNXXMLDocument2 document;
    document.Load(text);
    EXPECT_EQ(document.ToString(), text);
}

// m_position is a piece the error message must contain. An empty string is found in every message,
// so those cases check just the error code and the unchanged document.
struct CBadText
{
    const char* m_text;
    const char* m_position;
};

TEST(CNXXMLDocument2Text, MalformedTextNamesLineAndColumnAndChangesNothing)
{
    // Lines and columns count from 1. In the first case the second line is <b></c></a>, where
    // column 6 is the c of the closing tag that does not match.
    const CBadText cases[] = {
        {"<a>\n<b></c></a>", "line 2, column 6"},
        {"", ""},
        {"just text", ""},
        {"<a><b></a>", "line 1, column "},
    };
    for (const CBadText& c : cases)
    {
        SCOPED_TRACE(c.m_text);
        CNXXMLDocument2 document;
        // Gives the document some content first, so that a failed load which cleared or half
        // filled it would be noticed below.
        document.Load("<kept/>");
        try
        {
            document.Load(c.m_text);
            // Reached only when Load did not throw; without it a load that wrongly succeeds would
            // pass over the checks in the handler.
            ADD_FAILURE() << "loaded";
        }
        catch (const CNXException& error)
        {
            EXPECT_EQ(error.GetErrorCode(), VARO_ERR_XML_PARSE);
            EXPECT_NE(error.GetErrorMessage().find(c.m_position), std::string::npos) << error.GetErrorMessage();
        }
        EXPECT_EQ(document.ToString(), "<kept/>");
    }
}

class CRequestDocument : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Dispatcher is present but empty, so that the tests can tell a found element with an
        // empty value from one that is missing.
        m_document.Load("<varoSvcRegister><Address>a.b</Address><RegOpt>UNIQUE</RegOpt>"
                        "<Dispatcher></Dispatcher><List><Item k=\"1\">one</Item><Item k=\"2\">two</Item></List>"
                        "</varoSvcRegister>");
    }
    CNXXMLDocument2 m_document;
};

TEST_F(CRequestDocument, SelectsRelativeToTheDocument)
{
    const struct
    {
        const char* m_xpath;
        bool m_found;
        const char* m_value;
    } cases[] = {
        {"varoSvcRegister/Address", true, "a.b"},
        {"varoSvcRegister/RegOpt", true, "UNIQUE"},
        {"varoSvcRegister/Dispatcher", true, ""},
        {"varoSvcRegister/Missing", false, ""},
        {"varoSvcUnRegister/Address", false, ""},
        {"Address", false, ""},
        {"//Item[@k='2']", true, "two"},
        {"varoSvcRegister/List/Item", true, "one"},
        {"/varoSvcRegister/Address/text()", true, "a.b"},
    };
    // Paths start at the document node, whose child is varoSvcRegister; hence plain "Address"
    // finds nothing. Where several nodes match, as with the two Items, the first in document order
    // is returned. A value is compared just for found nodes, because GetValue on a null node
    // throws.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_xpath);
        const CNXXMLNode2 node = m_document.SelectSingleNode(c.m_xpath);
        EXPECT_EQ(node != CNXXMLNode2(), c.m_found);
        if (c.m_found)
        {
            EXPECT_EQ(node.GetValue(), c.m_value);
        }
    }
}

TEST_F(CRequestDocument, SelectsRelativeToANode)
{
    const CNXXMLNode2 list = m_document.SelectSingleNode("varoSvcRegister/List");
    EXPECT_EQ(list.GetName(), "List");
    // XPath positions count from 1, so Item[2] is the second Item.
    EXPECT_EQ(list.SelectSingleNode("Item[2]").GetAttribute("k"), "2");
    EXPECT_EQ(list.SelectSingleNode("../Address").GetValue(), "a.b");
    // Address is a sibling of List, not a child, so the relative path misses it although the line
    // above reaches it through the parent.
    EXPECT_EQ(list.SelectSingleNode("Address"), CNXXMLNode2());
}

TEST_F(CRequestDocument, ChildElementsAreTheNamedElementsInOrder)
{
    m_document.Load("<List><Item k=\"1\"/>text<Other/><Item k=\"2\"><Item k=\"inner\"/></Item><!--c--></List>");
    const std::vector<CNXXMLNode2> items = m_document.SelectSingleNode("List").ChildElements("Item");
    // Has to be an ASSERT, since the next lines index the vector and would read past its end if it
    // were shorter.
    ASSERT_EQ(items.size(), 2u) << "children only, of that name, not their descendants";
    EXPECT_EQ(items[0].GetAttribute("k"), "1");
    EXPECT_EQ(items[1].GetAttribute("k"), "2");
    EXPECT_TRUE(m_document.SelectSingleNode("List").ChildElements("Missing").empty());
    // An element without matching children gives an empty vector, but a null node is an error.
    EXPECT_THROW(CNXXMLNode2().ChildElements("Item"), CNXException);
}

TEST_F(CRequestDocument, BadQueriesThrow)
{
    // In order: a syntax error, an expression that yields a number instead of nodes, one that
    // selects attributes, and an empty expression. A valid path without a match does not belong
    // here, as it gives a null node.
    for (const char* xpath : {"varoSvcRegister/[", "count(//Item)", "varoSvcRegister/List/Item/@k", ""})
    {
        SCOPED_TRACE(xpath);
        EXPECT_THROW(m_document.SelectSingleNode(xpath), CNXException);
    }
}

TEST_F(CRequestDocument, NullNodeComparesAndRefusesUse)
{
    const CNXXMLNode2 none = m_document.SelectSingleNode("varoSvcRegister/Missing");
    EXPECT_TRUE(none.IsNull());
    EXPECT_TRUE(none == CNXXMLNode2());
    EXPECT_FALSE(none != CNXXMLNode2());
    const CNXXMLNode2 address = m_document.SelectSingleNode("varoSvcRegister/Address");
    // Two separate queries for one element give equal handles, so equality goes by the node and
    // not by the handle object.
    EXPECT_EQ(address, m_document.SelectSingleNode("varoSvcRegister/Address"));
    EXPECT_NE(address, m_document.SelectSingleNode("varoSvcRegister/RegOpt"));

    CNXXMLNode2 null;
    EXPECT_THROW(null.GetValue(), CNXException);
    EXPECT_THROW(null.SetValue("x"), CNXException);
    EXPECT_THROW(null.SelectSingleNode("a"), CNXException);
    EXPECT_THROW(null.SetAttribute("a", "b"), CNXException);
}

TEST(CNXXMLNode2Value, SetValueReplacesMixedTextAndKeepsChildren)
{
    CNXXMLDocument2 document;
    document.Load("<a>one<b/>two<![CDATA[three]]></a>");
    CNXXMLElement2 a = document.GetDocumentElement();
    // The value joins the text pieces around the child and the CDATA section in document order.
    EXPECT_EQ(a.GetValue(), "onetwothree");
    a.SetValue("new");
    EXPECT_EQ(a.GetValue(), "new");
    // The new text stands where the first piece was, the other pieces and the CDATA section are
    // gone, and the child element remains.
    EXPECT_EQ(document.ToString(), "<a>new<b/></a>");
    // An element handle can be made from a node only if that node is an element; this one is a
    // text node.
    EXPECT_THROW(CNXXMLElement2(document.SelectSingleNode("a/text()")), CNXException);
}
} // namespace
