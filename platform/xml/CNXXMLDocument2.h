#ifndef XML_CNXXMLDOCUMENT2_H
#define XML_CNXXMLDOCUMENT2_H

#include "xml/CNXXMLElement2.h"
#include "xml/CNXXMLNode2.h"

#include <memory>
#include <string>

struct CNXXMLTree;

// An XML document. Copies are deep: a copy shares no node with the original.
// Handles taken from a document keep working on its tree after the document
// is reloaded, reassigned or destroyed; they then no longer refer to it.
//
// A document and its handles belong to one thread at a time.
class CNXXMLDocument2
{
public:
    // An empty document: no document element.
    CNXXMLDocument2();
    CNXXMLDocument2(const CNXXMLDocument2& other);
    CNXXMLDocument2(CNXXMLDocument2&& other) noexcept;
    CNXXMLDocument2& operator=(const CNXXMLDocument2& other);
    CNXXMLDocument2& operator=(CNXXMLDocument2&& other) noexcept;
    virtual ~CNXXMLDocument2();

    // Replaces the contents with the parsed `text`. Throws CNXException
    // (VARO_ERR_XML_PARSE) naming line and column when the text is not
    // well-formed or holds no element; the document is then unchanged.
    void Load(const std::string& text);

    // A new element of this document, not yet attached: append it with
    // AddChildNode or make it the document element. Throws CNXException when
    // `name` is not an XML name.
    CNXXMLElement2 CreateElement(const std::string& name);

    // Makes `element` (of this document) the document element; a previous
    // document element is detached, and handles on it stay usable.
    void SetDocumentElement(const CNXXMLElement2& element);
    // The document element, or the null element when there is none.
    CNXXMLElement2 GetDocumentElement() const;

    // The first node that `xpath` selects with the document as context, so
    // "varoSvcRegister/Address" starts at the document element's name. See
    // CNXXMLNode2::SelectSingleNode.
    CNXXMLNode2 SelectSingleNode(const std::string& xpath) const;

    // The document as compact XML text, markup characters escaped; a loaded
    // document keeps its comments, declaration and layout. Empty for an
    // empty document.
    std::string ToString() const;

    // `text` with the XML markup characters written as entities, for text
    // put into a document by hand.
    static std::string EscapeText(const std::string& text);

    bool IsEmpty() const;

private:
    // Null only in a moved-from document, which then behaves as empty.
    std::shared_ptr<CNXXMLTree> m_tree;
};

#endif
