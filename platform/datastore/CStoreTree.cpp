/*
 * Keeps a data store in memory as a tree of named nodes and writes a subtree out as XML. The
 * tree's operations on nodes take its one mutex themselves, while the free helpers take none and
 * count on the caller to hold it. Siblings stay sorted by the number they got when added, so a
 * walk or a removal finds its spot by binary search. A node's attributes sit in one packed string
 * that is read from the front, record by record.
 */
#include "datastore/CStoreTree.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace
{
using Lock = CLockGuard<CMutex>;

const std::vector<StoreNodePtr> s_noChildren;

const std::vector<StoreNodePtr>& ChildrenOf(const CStoreNode& node)
{
    return node.m_children ? node.m_children->m_nodes : s_noChildren;
}

// The first child added after the number `order`.
std::vector<StoreNodePtr>::const_iterator ChildAfter(const std::vector<StoreNodePtr>& children, std::uint64_t order)
{
    // With children numbered 0, 2 and 5, order 2 gives child 5, and so does 3, which no child
    // carries; order 5 gives the end.
    return std::upper_bound(children.begin(), children.end(), order,
                            [](std::uint64_t number, const StoreNodePtr& child) { return number < child->m_order; });
}

// Siblings may share a name: the one added first wins and hides the others from FindPath.
StoreNodePtr FirstChildNamed(const CStoreNode& node, const std::string& name)
{
    for (const StoreNodePtr& child : ChildrenOf(node))
        if (child->m_name == name)
            return child;
    return nullptr;
}

void CopyInto(const CStoreNode& node, pugi::xml_node& out)
{
    pugi::xml_node element = out.append_child(node.m_name.c_str());
    node.m_attributes.ForEach([&element](std::string_view name, std::string_view value) {
        // The views are not null-terminated and pugixml reads C strings, hence the temporary
        // strings, which pugixml copies in turn.
        element.append_attribute(std::string(name).c_str()).set_value(std::string(value).c_str());
    });
    if (!node.m_value.empty())
        element.append_child(pugi::node_pcdata).set_value(node.m_value.c_str());
    for (const StoreNodePtr& child : ChildrenOf(node))
        CopyInto(*child, element);
}

// A length that a packed text holds, in the bytes it takes.
using CPackedLength = std::uint32_t;
} // namespace

// Reads the record at `at` and moves `at` past it, so `at` must be on the start of a record: for
// "ab" stored at 0, four bytes of length and two of text move it to 6.
std::string_view CStoreAttributes::Next(std::size_t& at) const
{
    CPackedLength length = 0;
    // Copied bytewise, since a length may start at any offset and need not be aligned for its
    // type.
    m_packed.copy(reinterpret_cast<char*>(&length), sizeof length, at);
    const std::string_view text(m_packed.data() + at + sizeof length, length);
    at += sizeof length + length;
    return text;
}

void CStoreAttributes::Append(std::string_view text)
{
    // Checked before the cast: a cut-off length would put every later Next off its record.
    if (text.size() > std::numeric_limits<CPackedLength>::max())
        throw std::length_error("a data store attribute's name or value exceeds 4 GiB");
    const CPackedLength length = static_cast<CPackedLength>(text.size());
    m_packed.append(reinterpret_cast<const char*>(&length), sizeof length);
    m_packed.append(text);
}

bool CStoreAttributes::Find(std::string_view name, std::string_view& value) const
{
    for (std::size_t at = 0; at < m_packed.size();)
    {
        const std::string_view found = Next(at);
        const std::string_view text = Next(at);
        if (found == name)
        {
            value = text;
            return true;
        }
    }
    return false;
}

void CStoreAttributes::Set(std::string_view name, std::string_view value)
{
    for (std::size_t at = 0; at < m_packed.size();)
    {
        const std::string_view found = Next(at);
        // Where the value's length starts. With id=7 stored first, the name takes bytes 0 to 5,
        // `valueAt` is 6 and `at` ends on 11; setting 12 keeps the first 6 bytes, writes 4 + 2 new
        // ones and goes on from byte 11.
        const std::size_t valueAt = at;
        const std::string_view old = Next(at);
        if (found != name)
            continue;
        if (value.size() > std::numeric_limits<CPackedLength>::max())
            throw std::length_error("a data store attribute's value exceeds 4 GiB");
        const CPackedLength length = static_cast<CPackedLength>(value.size());
        std::string packed;
        packed.reserve(m_packed.size() - old.size() + value.size());
        packed.append(m_packed, 0, valueAt);
        packed.append(reinterpret_cast<const char*>(&length), sizeof length);
        packed.append(value);
        packed.append(m_packed, at, std::string::npos);
        // Swapped in last, so a failed allocation above leaves the old attributes whole.
        m_packed.swap(packed);
        return;
    }
    // Grown to fit, not doubled: records are set up an attribute at a time.
    std::string packed;
    // Two lengths and two texts: id=7 on an empty list reserves 8 + 2 + 1 = 11 bytes, and the two
    // Appends then need no new allocation.
    packed.reserve(m_packed.size() + 2 * sizeof(CPackedLength) + name.size() + value.size());
    packed.append(m_packed);
    m_packed.swap(packed);
    Append(name);
    Append(value);
}

std::size_t CStoreAttributes::Count() const
{
    std::size_t count = 0;
    ForEach([&count](std::string_view, std::string_view) { ++count; });
    return count;
}

CStoreTree::CStoreTree(std::string rootName) : m_root(std::make_shared<CStoreNode>(std::move(rootName), "", 0, std::weak_ptr<CStoreNode>()))
{
}

StoreNodePtr CStoreTree::FindPath(const StoreNodePtr& from, const std::string& path, StoreNodePtr& parent) const
{
    Lock lock(m_mutex);
    StoreNodePtr current = from;
    StoreNodePtr above;
    std::string::size_type start = 0;
    for (;;)
    {
        const std::string::size_type slash = path.find('/', start);
        const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // An empty path, a leading or trailing slash and a double one all end here: once "a/" has
        // found a, the next step starts at 2, the end of the path, and gets an empty name.
        if (name.empty())
            return nullptr;
        above = current;
        current = FirstChildNamed(*current, name);
        if (!current)
            return nullptr;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    // Set only now, so a failed search leaves the caller's `parent` as it was.
    parent = above;
    return current;
}

StoreNodePtr CStoreTree::FirstChild(const StoreNodePtr& node) const
{
    Lock lock(m_mutex);
    const auto& children = ChildrenOf(*node);
    return children.empty() ? nullptr : children.front();
}

StoreNodePtr CStoreTree::NextSibling(const StoreNodePtr& parent, const StoreNodePtr& node) const
{
    Lock lock(m_mutex);
    const auto& children = ChildrenOf(*parent);
    const auto next = ChildAfter(children, node->m_order);
    return next == children.end() ? nullptr : *next;
}

bool CStoreTree::HasChildren(const StoreNodePtr& node) const
{
    Lock lock(m_mutex);
    return !ChildrenOf(*node).empty();
}

std::size_t CStoreTree::ChildCount(const StoreNodePtr& node) const
{
    Lock lock(m_mutex);
    return ChildrenOf(*node).size();
}

StoreNodePtr CStoreTree::AddChild(const StoreNodePtr& node, std::string name, std::string value)
{
    Lock lock(m_mutex);
    if (!node->m_children)
        node->m_children = std::make_unique<CStoreChildren>();
    CStoreChildren& children = *node->m_children;
    auto child = std::make_shared<CStoreNode>(std::move(name), std::move(value), children.m_nextOrder, node);
    children.m_nodes.push_back(child); // the highest number yet: the list stays in order
    ++children.m_nextOrder;
    return child;
}

void CStoreTree::Remove(const StoreNodePtr& parent, const StoreNodePtr& node)
{
    // The subtree is destroyed after the lock is released: a large one must
    // not hold up every other thread.
    StoreNodePtr removed;
    {
        Lock lock(m_mutex);
        if (!parent->m_children)
            return;
        auto& children = parent->m_children->m_nodes;
        const auto entry = std::lower_bound(children.begin(), children.end(), node->m_order,
                                            [](const StoreNodePtr& child, std::uint64_t number) {
                                                return child->m_order < number;
                                            });
        // Numbers repeat between parents, so the pointer decides: a node already removed, or
        // another parent's child, changes nothing.
        if (entry == children.end() || *entry != node)
            return;
        // Moved out before the erase, which would otherwise drop the tree's reference under the
        // lock.
        removed = std::move(*entry);
        children.erase(entry);
    }
}

void CStoreTree::RemoveChildren(const StoreNodePtr& node)
{
    std::vector<StoreNodePtr> removed;
    {
        Lock lock(m_mutex);
        // The order of addition goes on, so that a walk under way never
        // meets a later child under an order it has passed.
        if (node->m_children)
            removed.swap(node->m_children->m_nodes);
    }
}

std::string CStoreTree::GetValue(const StoreNodePtr& node) const
{
    Lock lock(m_mutex);
    return node->m_value;
}

void CStoreTree::SetValue(const StoreNodePtr& node, const std::string& value)
{
    Lock lock(m_mutex);
    node->m_value = value;
}

bool CStoreTree::GetAttribute(const StoreNodePtr& node, const std::string& name, std::string& value) const
{
    Lock lock(m_mutex);
    std::string_view found;
    if (!node->m_attributes.Find(name, found))
        return false;
    // Copied under the lock, since another thread's SetAttribute may replace the packed text that
    // `found` views.
    value.assign(found.data(), found.size());
    return true;
}

void CStoreTree::SetAttribute(const StoreNodePtr& node, const std::string& name, const std::string& value)
{
    Lock lock(m_mutex);
    node->m_attributes.Set(name, value);
}

std::vector<std::string> CStoreTree::AttributeNames(const StoreNodePtr& node) const
{
    Lock lock(m_mutex);
    std::vector<std::string> names;
    names.reserve(node->m_attributes.Count());
    node->m_attributes.ForEach([&names](std::string_view name, std::string_view) { names.emplace_back(name); });
    return names;
}

std::string CStoreTree::Render(const StoreNodePtr& node) const
{
    pugi::xml_document document;
    {
        // The lock covers only the copy into the document; the formatting to text works on that
        // copy alone.
        Lock lock(m_mutex);
        CopyInto(*node, document);
    }
    std::ostringstream out;
    document.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
    return out.str();
}
