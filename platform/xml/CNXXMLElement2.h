#ifndef XML_CNXXMLELEMENT2_H
#define XML_CNXXMLELEMENT2_H

#include "xml/CNXXMLNode2.h"

// A handle on an element. Elements come from CNXXMLDocument2::CreateElement
// (not attached until appended) or from a node handle on an element.
class CNXXMLElement2 : public CNXXMLNode2
{
public:
    // The null element.
    CNXXMLElement2();
    // The same node as an element; throws CNXException when `node` is
    // neither null nor an element.
    explicit CNXXMLElement2(const CNXXMLNode2& node);
    ~CNXXMLElement2() override;

    // Appends `child` as the last child of this element and returns it.
    // deep false: the child itself moves here, from wherever it was in the
    // same document; its handles follow it. deep true: a copy of the child
    // and all below it is appended and the child stays where it was; the
    // result is the copy (the only way to take elements of another document).
    // Throws CNXException for a null element or child, for a child of another
    // document without deep, and for appending an element into its own subtree.
    CNXXMLNode2 AddChildNode(const CNXXMLElement2& child, bool deep);
};

#endif
