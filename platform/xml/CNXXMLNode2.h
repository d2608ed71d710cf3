#ifndef XML_CNXXMLNODE2_H
#define XML_CNXXMLNODE2_H

#include "xml/XMLErrorCodes.h"

#include <memory>
#include <string>
#include <vector>

struct CNXXMLTree;

// A handle on one node of a CNXXMLDocument2, or the null node. Copies are
// handles on the same node. A handle shares its document's tree, so it stays
// usable after the document object itself is gone, and moving the node
// (appending it somewhere else) keeps the handle on it.
//
// A document and its handles belong to one thread at a time.
class CNXXMLNode2
{
public:
    // The null node: what SelectSingleNode returns when nothing matches.
    CNXXMLNode2();
    CNXXMLNode2(const CNXXMLNode2&) = default;
    CNXXMLNode2(CNXXMLNode2&&) noexcept = default;
    CNXXMLNode2& operator=(const CNXXMLNode2&) = default;
    CNXXMLNode2& operator=(CNXXMLNode2&&) noexcept = default;
    virtual ~CNXXMLNode2();

    // The first node, in document order, that `xpath` selects with this node
    // as context ("Address", "Addresses/Address[@RegOpt='UNIQUE']", "text()");
    // the null node when none does. Nodes that are not attached to the same
    // tree as this node (created but not yet appended) are never selected.
    // Throws CNXException for an invalid expression, for one that selects an
    // attribute, and on the null node.
    CNXXMLNode2 SelectSingleNode(const std::string& xpath) const;
    // The element children named `name`, in document order: one pass over
    // the children, where selecting "name[i]" for each i would walk them
    // again for every one. Throws CNXException on the null node.
    std::vector<CNXXMLNode2> ChildElements(const std::string& name) const;

    // An element's text: its direct text and CDATA children joined, as they
    // stand; a text node's own text. Entities come back decoded.
    std::string GetValue() const;
    // Replaces an element's text (child elements stay); sets a text node's text.
    void SetValue(const std::string& value);
    // The element name; empty for text nodes.
    std::string GetName() const;

    bool HasAttribute(const std::string& name) const;
    // The attribute's value; empty when the element has no such attribute.
    std::string GetAttribute(const std::string& name) const;
    // Adds the attribute or replaces its value. Throws CNXException when
    // `name` is not an XML name or the node is not an element.
    void SetAttribute(const std::string& name, const std::string& value);

    bool IsNull() const;
    // True for two handles on the same node and for two null nodes, so
    // `node != CNXXMLNode2()` tells whether a node was found.
    bool operator==(const CNXXMLNode2& other) const;
    bool operator!=(const CNXXMLNode2& other) const;

protected:
    CNXXMLNode2(std::shared_ptr<CNXXMLTree> tree, void* node);

    // Throws CNXException naming `operation` when this is the null node.
    void RequireNode(const char* operation) const;

    std::shared_ptr<CNXXMLTree> m_tree;
    // The tree's node record, opaque outside the XML sources; null for the null node.
    void* m_node;

    friend class CNXXMLDocument2;
    friend class CNXXMLElement2;
};

#endif
