/*
 * Reads and changes one node through a handle made of a shared tree and an opaque node pointer.
 * The pointer is turned back into a pugixml node for each operation, after RequireNode has ruled
 * out the null node. Results that are nodes carry the same tree, which keeps their records alive.
 */
#include "xml/CNXXMLNode2.h"

#include "CNXException.h"
#include "KVLocation.h"
#include "xml/CNXXMLTree.h"
#include "xml/CXMLText.h"

#include <utility>

namespace
{
bool IsText(const pugi::xml_node& node)
{
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}
} // namespace

CNXXMLNode2::CNXXMLNode2() : m_node(nullptr) {}

// A handle without a node drops the tree too, so an unsuccessful selection does not prolong the
// tree's life.
CNXXMLNode2::CNXXMLNode2(std::shared_ptr<CNXXMLTree> tree, void* node)
    : m_tree(node ? std::move(tree) : nullptr), m_node(node)
{
}

CNXXMLNode2::~CNXXMLNode2() = default;

void CNXXMLNode2::RequireNode(const char* operation) const
{
    if (!m_node)
    {
        throw CNXException(KV_LOCATION("CNXXMLNode2"), VARO_ERR_XML_USAGE,
                           std::string(operation) +
                               " on the null node; compare the result of SelectSingleNode with CNXXMLNode2() first");
    }
}

CNXXMLNode2 CNXXMLNode2::SelectSingleNode(const std::string& xpath) const
{
    RequireNode("SelectSingleNode");
    return CNXXMLNode2(m_tree, ToHandle(m_tree->Select(ToNode(m_node), xpath)));
}

std::vector<CNXXMLNode2> CNXXMLNode2::ChildElements(const std::string& name) const
{
    RequireNode("ChildElements");
    std::vector<CNXXMLNode2> children;
    // Only direct children are visited; without a match the vector is empty.
    for (pugi::xml_node child = ToNode(m_node).child(name.c_str()); child; child = child.next_sibling(name.c_str()))
        children.push_back(CNXXMLNode2(m_tree, ToHandle(child)));
    return children;
}

std::string CNXXMLNode2::GetValue() const
{
    RequireNode("GetValue");
    const pugi::xml_node node = ToNode(m_node);
    if (IsText(node))
        return node.value();
    // Text inside child elements is left out: "a", an element holding "x", then "c" gives "ac".
    std::string text;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    {
        if (IsText(child))
            text += child.value();
    }
    return text;
}

void CNXXMLNode2::SetValue(const std::string& value)
{
    RequireNode("SetValue");
    pugi::xml_node node = ToNode(m_node);
    if (IsText(node))
    {
        node.set_value(value.c_str());
        return;
    }
    if (node.type() != pugi::node_element)
        throw CNXException(KV_LOCATION("CNXXMLNode2::SetValue"), VARO_ERR_XML_USAGE, "SetValue needs an element or a text node");

    // The first text child takes the value; further ones leave for the
    // scratch area rather than being freed, so no handle on them dangles.
    pugi::xml_node first;
    for (pugi::xml_node child = node.first_child(); child;)
    {
        // The next sibling is read before the move, since afterwards the child's siblings are
        // those in the scratch area.
        pugi::xml_node next = child.next_sibling();
        if (IsText(child))
        {
            if (!first)
                first = child;
            else
                m_tree->Scratch().append_move(child);
        }
        child = next;
    }
    // An element without text gets its text node after any child elements, whereas an existing
    // first text child keeps its place and its kind, CDATA included.
    if (!first)
        first = node.append_child(pugi::node_pcdata);
    first.set_value(value.c_str());
}

std::string CNXXMLNode2::GetName() const
{
    RequireNode("GetName");
    return ToNode(m_node).name();
}

bool CNXXMLNode2::HasAttribute(const std::string& name) const
{
    RequireNode("HasAttribute");
    return static_cast<bool>(ToNode(m_node).attribute(name.c_str()));
}

std::string CNXXMLNode2::GetAttribute(const std::string& name) const
{
    RequireNode("GetAttribute");
    // pugixml gives an empty string for a missing attribute, the same as for an empty value;
    // HasAttribute tells the two apart.
    return ToNode(m_node).attribute(name.c_str()).value();
}

void CNXXMLNode2::SetAttribute(const std::string& name, const std::string& value)
{
    RequireNode("SetAttribute");
    pugi::xml_node node = ToNode(m_node);
    // On a text node pugixml would add no attribute and report nothing through set_value, so the
    // misuse is raised here.
    if (node.type() != pugi::node_element)
        throw CNXException(KV_LOCATION("CNXXMLNode2::SetAttribute"), VARO_ERR_XML_USAGE,
                           "attribute \"" + name + "\" set on a node that is not an element");
    if (!CXMLText::IsName(name))
        throw CNXException(KV_LOCATION("CNXXMLNode2::SetAttribute"), VARO_ERR_XML_USAGE,
                           "\"" + name + "\" is not an XML attribute name; use letters, digits, '_', '-', '.'");
    // Looking up the name first keeps a second call from appending a duplicate attribute, which
    // would make the XML ill-formed.
    pugi::xml_attribute attribute = node.attribute(name.c_str());
    if (!attribute)
        attribute = node.append_attribute(name.c_str());
    attribute.set_value(value.c_str());
}

bool CNXXMLNode2::IsNull() const
{
    return m_node == nullptr;
}

bool CNXXMLNode2::operator==(const CNXXMLNode2& other) const
{
    // Identity of the node record decides, not content: two elements with equal names and text
    // still differ.
    return m_node == other.m_node;
}

bool CNXXMLNode2::operator!=(const CNXXMLNode2& other) const
{
    return !(*this == other);
}
