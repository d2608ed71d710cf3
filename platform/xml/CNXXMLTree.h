#ifndef XML_CNXXMLTREE_H
#define XML_CNXXMLTREE_H

// Platform-internal: includes the parser. Only the XML classes' own sources
// include this header; the public headers keep the tree opaque.

#include <pugixml.hpp>

#include <string>

// The tree behind a CNXXMLDocument2 and every handle on its nodes. Handles
// share it, so a handle never outlives the nodes it points at.
//
// Elements that are created but not (yet) attached, and nodes that leave the
// document (a replaced document element, replaced text), live under a
// scratch element that no query, serialisation or copy ever shows. Nodes are
// never freed while the tree lives, so no handle can dangle.
struct CNXXMLTree
{
    pugi::xml_document m_document;

    // The scratch element, created on first use.
    pugi::xml_node Scratch();
    bool IsScratch(const pugi::xml_node& node) const;

    // The first element of the document that is not the scratch element.
    pugi::xml_node DocumentElement() const;

    // Where `node` lives: its detached root (a child of the scratch element),
    // or the document node for the attached tree.
    pugi::xml_node HomeOf(pugi::xml_node node) const;

    // The first node, in document order, that `xpath` selects from `context`
    // within the context's home; a null node when nothing matches. An
    // invalid expression, or one that gives no node set, throws CNXException.
    pugi::xml_node Select(const pugi::xml_node& context, const std::string& xpath) const;

    // The document's children other than the scratch element, compact.
    std::string Serialise() const;

    // Parses `text` into this (empty) tree; failures throw CNXException with
    // the line and column, `where` naming the caller.
    void Parse(const std::string& text, const char* where);

private:
    pugi::xml_node m_scratch;
};

// The handle classes keep the node as an opaque pointer.
inline pugi::xml_node ToNode(void* handle)
{
    return pugi::xml_node(static_cast<pugi::xml_node_struct*>(handle));
}

inline void* ToHandle(const pugi::xml_node& node)
{
    return node.internal_object();
}

#endif
