/*
 * Keeps a document as a shared tree and gives out handles that share it, so the tree lives as long
 * as the document or a handle needs it. A new element starts in the tree's scratch area, and
 * attaching it moves the same node record out of there, which keeps its handles valid. Loading and
 * copy assignment put a different tree in place instead of editing the current one. A moved-from
 * document has no tree, so the methods test for that before they use it.
 */
#include "xml/CNXXMLDocument2.h"

#include "CNXException.h"
#include "KVLocation.h"
#include "xml/CNXXMLTree.h"
#include "xml/CXMLText.h"

#include <utility>

namespace
{
// A null source, left behind by a move, gives a fresh empty tree, so the copy can be used
// normally.
std::shared_ptr<CNXXMLTree> CopyOf(const std::shared_ptr<CNXXMLTree>& source)
{
    auto copy = std::make_shared<CNXXMLTree>();
    if (!source)
        return copy;
    for (pugi::xml_node child = source->m_document.first_child(); child; child = child.next_sibling())
    {
        // The scratch area hangs below the document node beside the real content. Skipping it
        // leaves detached elements behind with the source.
        if (!source->IsScratch(child))
            copy->m_document.append_copy(child);
    }
    return copy;
}
} // namespace

CNXXMLDocument2::CNXXMLDocument2() : m_tree(std::make_shared<CNXXMLTree>()) {}

CNXXMLDocument2::CNXXMLDocument2(const CNXXMLDocument2& other) : m_tree(CopyOf(other.m_tree)) {}

CNXXMLDocument2::CNXXMLDocument2(CNXXMLDocument2&& other) noexcept = default;

CNXXMLDocument2& CNXXMLDocument2::operator=(const CNXXMLDocument2& other)
{
    // Copying onto itself would swap in a new tree, and elements already handed out would then
    // count as belonging to another document.
    if (this != &other)
        m_tree = CopyOf(other.m_tree);
    return *this;
}

CNXXMLDocument2& CNXXMLDocument2::operator=(CNXXMLDocument2&& other) noexcept = default;

CNXXMLDocument2::~CNXXMLDocument2() = default;

void CNXXMLDocument2::Load(const std::string& text)
{
    // Parsing fills a separate tree, so a throw leaves the current one in place.
    auto tree = std::make_shared<CNXXMLTree>();
    tree->Parse(text, KV_LOCATION("CNXXMLDocument2::Load"));
    m_tree = std::move(tree);
}

CNXXMLElement2 CNXXMLDocument2::CreateElement(const std::string& name)
{
    if (!CXMLText::IsName(name))
        throw CNXException(KV_LOCATION("CNXXMLDocument2::CreateElement"), VARO_ERR_XML_USAGE,
                           "\"" + name + "\" is not an XML element name; use letters, digits, '_', '-', '.'");
    if (!m_tree)
        m_tree = std::make_shared<CNXXMLTree>();
    pugi::xml_node element = m_tree->Scratch().append_child(name.c_str());
    CNXXMLElement2 result;
    result.m_tree = m_tree;
    result.m_node = ToHandle(element);
    return result;
}

void CNXXMLDocument2::SetDocumentElement(const CNXXMLElement2& element)
{
    const char* const where = KV_LOCATION("CNXXMLDocument2::SetDocumentElement");
    if (element.IsNull())
        throw CNXException(where, VARO_ERR_XML_USAGE, "the document element cannot be the null element; create it with CreateElement");
    // The trees are compared, not the document objects: an element obtained before a Load is
    // refused afterwards.
    if (!m_tree || element.m_tree != m_tree)
        throw CNXException(where, VARO_ERR_XML_USAGE,
                           "the element belongs to another document; create it with CreateElement of this document");
    const pugi::xml_node node = ToNode(element.m_node);
    const pugi::xml_node previous = m_tree->DocumentElement();
    if (previous == node)
        return;
    // Checked before anything moves. If a is the document element and b its child, passing b meets
    // a at the first step and throws.
    for (pugi::xml_node up = node.parent(); up; up = up.parent())
    {
        if (up == previous)
            throw CNXException(where, VARO_ERR_XML_USAGE,
                               "element \"" + std::string(node.name()) +
                                   "\" lies inside the current document element; append a copy instead");
    }
    if (previous)
    {
        // The order matters: the old element marks the position among top-level comments until the
        // new one stands there. It is then parked rather than removed, because removal would free
        // a node that handles may still point to.
        m_tree->m_document.insert_move_before(node, previous);
        m_tree->Scratch().append_move(previous);
    }
    else
    {
        m_tree->m_document.append_move(node);
    }
}

CNXXMLElement2 CNXXMLDocument2::GetDocumentElement() const
{
    CNXXMLElement2 result;
    if (m_tree)
    {
        const pugi::xml_node element = m_tree->DocumentElement();
        if (element)
        {
            result.m_tree = m_tree;
            result.m_node = ToHandle(element);
        }
    }
    return result;
}

CNXXMLNode2 CNXXMLDocument2::SelectSingleNode(const std::string& xpath) const
{
    if (!m_tree)
        return CNXXMLNode2();
    return CNXXMLNode2(m_tree, ToHandle(m_tree->Select(m_tree->m_document, xpath)));
}

std::string CNXXMLDocument2::ToString() const
{
    return m_tree ? m_tree->Serialise() : std::string();
}

bool CNXXMLDocument2::IsEmpty() const
{
    return !m_tree || !m_tree->DocumentElement();
}

std::string CNXXMLDocument2::EscapeText(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    // Each source character is handled once, so the ampersand of an entity just written is not
    // escaped again. "1<2" grows from 3 to 6 characters.
    for (const char c : text)
    {
        switch (c)
        {
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&apos;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}
