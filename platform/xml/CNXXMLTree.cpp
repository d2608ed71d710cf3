/*
 * Keeps one pugixml document whose top-level children may include a hidden holding element, and
 * makes reads of the tree step around it. Parse fills the document; Scratch adds the holding
 * element later, on first demand. DocumentElement and Serialise pass over it, while Select uses
 * HomeOf to confine its matches to the tree its context node belongs to. All of them identify the
 * holding element by comparing nodes with m_scratch, not by its name.
 */
#include "xml/CNXXMLTree.h"

#include "CNXException.h"
#include "KVLocation.h"
#include "xml/CXMLText.h"
#include "xml/XMLErrorCodes.h"

namespace
{
struct CStringWriter : pugi::xml_writer
{
    // pugixml hands over its output in pieces, so each call appends to what is already there.
    std::string m_text;
    void write(const void* data, std::size_t size) override { m_text.append(static_cast<const char*>(data), size); }
};
} // namespace

pugi::xml_node CNXXMLTree::Scratch()
{
    if (!m_scratch)
        m_scratch = m_document.append_child(pugi::node_element);
    return m_scratch;
}

bool CNXXMLTree::IsScratch(const pugi::xml_node& node) const
{
    // Without the first test, a null node would compare equal to an m_scratch that has not been
    // created yet.
    return m_scratch && node == m_scratch;
}

pugi::xml_node CNXXMLTree::DocumentElement() const
{
    for (pugi::xml_node child = m_document.first_child(); child; child = child.next_sibling())
    {
        if (child.type() == pugi::node_element && !IsScratch(child))
            return child;
    }
    return pugi::xml_node();
}

pugi::xml_node CNXXMLTree::HomeOf(pugi::xml_node node) const
{
    if (!m_scratch)
        return m_document;
    for (; node; node = node.parent())
    {
        // For b inside a, with a directly under the scratch element, the walk passes b and returns
        // a. A null node skips the loop and counts as attached.
        if (node.parent() == m_scratch)
            return node;
        if (node == m_scratch)
            return node;
    }
    return m_document;
}

pugi::xml_node CNXXMLTree::Select(const pugi::xml_node& context, const std::string& xpath) const
{
    pugi::xpath_node_set found;
    try
    {
        // The constructor throws on bad syntax; an expression such as count(a) compiles, but
        // evaluate_node_set throws because it yields a number.
        pugi::xpath_query query(xpath.c_str());
        found = query.evaluate_node_set(context);
    }
    catch (const pugi::xpath_exception& error)
    {
        throw CNXException(KV_LOCATION("CNXXMLNode2::SelectSingleNode"), VARO_ERR_XML_USAGE,
                           "invalid XPath \"" + xpath + "\" at character " +
                               std::to_string(error.result().offset + 1) + ": " + error.what() +
                               "; write a location path such as \"varoSvcRegister/Address\"");
    }
    // An evaluated node set need not be in document order, and the loop returns its first
    // acceptable entry.
    found.sort();
    const pugi::xml_node home = HomeOf(context);
    for (const pugi::xpath_node& candidate : found)
    {
        const pugi::xml_node node = candidate.node();
        if (!node)
        {
            throw CNXException(KV_LOCATION("CNXXMLNode2::SelectSingleNode"), VARO_ERR_XML_USAGE,
                               "XPath \"" + xpath +
                                   "\" selects an attribute; select its element and read the attribute from it");
        }
        // A path such as //x starts at the document root whatever the context, so it can also
        // reach detached trees; comparing homes drops those matches.
        if (HomeOf(node) == home && !IsScratch(node))
            return node;
    }
    return pugi::xml_node();
}

std::string CNXXMLTree::Serialise() const
{
    CStringWriter writer;
    // The parser keeps no whitespace outside the document element; a line
    // break between top-level nodes keeps declaration and comments apart.
    for (pugi::xml_node child = m_document.first_child(); child; child = child.next_sibling())
    {
        if (IsScratch(child))
            continue;
        if (!writer.m_text.empty())
            writer.m_text += '\n';
        child.print(writer, "", pugi::format_raw);
    }
    return writer.m_text;
}

void CNXXMLTree::Parse(const std::string& text, const char* where)
{
    // Loading discards the nodes the document held, so it must come before any handle or scratch
    // element exists.
    const pugi::xml_parse_result result = m_document.load_buffer(text.data(), text.size(), CXMLText::ParseOptions());
    if (!result)
    {
        throw CNXException(where, VARO_ERR_XML_PARSE,
                           "malformed XML at " + CXMLText::Position(text, result.offset) + ": " +
                               result.description() + "; send well-formed XML");
    }
    if (!DocumentElement())
        throw CNXException(where, VARO_ERR_XML_PARSE, "the XML text holds no element; send a document with one root element");
}
