/*
 * Narrows a node handle to an element and appends children to it, either by copying or by moving.
 * Both ways return a handle in this element's tree, but only a move leaves the child's existing
 * handles on the appended node.
 */
#include "xml/CNXXMLElement2.h"

#include "CNXException.h"
#include "KVLocation.h"
#include "xml/CNXXMLTree.h"

CNXXMLElement2::CNXXMLElement2() = default;

CNXXMLElement2::CNXXMLElement2(const CNXXMLNode2& node) : CNXXMLNode2(node)
{
    // A null node passes and becomes the null element, so a failed selection can be converted
    // first and tested with IsNull afterwards.
    if (m_node && ToNode(m_node).type() != pugi::node_element)
        throw CNXException(KV_LOCATION("CNXXMLElement2::CNXXMLElement2"), VARO_ERR_XML_USAGE,
                           "the node is not an element; select an element, not its text");
}

CNXXMLElement2::~CNXXMLElement2() = default;

CNXXMLNode2 CNXXMLElement2::AddChildNode(const CNXXMLElement2& child, bool deep)
{
    const char* const where = KV_LOCATION("CNXXMLElement2::AddChildNode");
    RequireNode("AddChildNode");
    if (child.IsNull())
        throw CNXException(where, VARO_ERR_XML_USAGE, "the child to append is the null element; create it with CreateElement");

    pugi::xml_node parent = ToNode(m_node);
    const pugi::xml_node source = ToNode(child.m_node);
    // Copying comes before the tree check because pugixml can copy nodes between documents.
    if (deep)
        return CNXXMLNode2(m_tree, ToHandle(parent.append_copy(source)));

    if (child.m_tree != m_tree)
        throw CNXException(where, VARO_ERR_XML_USAGE,
                           "element \"" + std::string(source.name()) +
                               "\" belongs to another document; create it with this document or append it with deep true");
    // pugixml refuses to move a node below itself or its own descendant and returns a null node,
    // with the tree unchanged.
    const pugi::xml_node moved = parent.append_move(source);
    if (!moved)
        throw CNXException(where, VARO_ERR_XML_USAGE,
                           "element \"" + std::string(source.name()) + "\" cannot go below \"" + parent.name() +
                               "\": that is inside its own subtree");
    return CNXXMLNode2(m_tree, ToHandle(moved));
}
