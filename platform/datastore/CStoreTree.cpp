#include "datastore/CStoreTree.h"

#include <pugixml.hpp>

#include <sstream>

namespace
{
using Lock = CLockGuard<CMutex>;
constexpr std::size_t s_shortAttributeList = 8;

StoreNodePtr FirstChildNamed(const CStoreNode& node, const std::string& name)
{
    for (const auto& entry : node.m_children)
        if (entry.second->m_name == name)
            return entry.second;
    return nullptr;
}

void CopyInto(const CStoreNode& node, pugi::xml_node& out)
{
    pugi::xml_node element = out.append_child(node.m_name.c_str());
    for (const auto& attribute : node.m_attributes)
        element.append_attribute(attribute.first.c_str()).set_value(attribute.second.c_str());
    if (!node.m_value.empty())
        element.append_child(pugi::node_pcdata).set_value(node.m_value.c_str());
    for (const auto& entry : node.m_children)
        CopyInto(*entry.second, element);
}
} // namespace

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
    parent = above;
    return current;
}

StoreNodePtr CStoreTree::FirstChild(const StoreNodePtr& node) const
{
    Lock lock(m_mutex);
    return node->m_children.empty() ? nullptr : node->m_children.begin()->second;
}

StoreNodePtr CStoreTree::NextSibling(const StoreNodePtr& parent, const StoreNodePtr& node) const
{
    Lock lock(m_mutex);
    const auto next = parent->m_children.upper_bound(node->m_order);
    return next == parent->m_children.end() ? nullptr : next->second;
}

bool CStoreTree::HasChildren(const StoreNodePtr& node) const
{
    Lock lock(m_mutex);
    return !node->m_children.empty();
}

std::size_t CStoreTree::ChildCount(const StoreNodePtr& node) const
{
    Lock lock(m_mutex);
    return node->m_children.size();
}

StoreNodePtr CStoreTree::AddChild(const StoreNodePtr& node, std::string name, std::string value)
{
    Lock lock(m_mutex);
    const std::uint64_t order = node->m_nextOrder++;
    auto child = std::make_shared<CStoreNode>(std::move(name), std::move(value), order, node);
    node->m_children.emplace(order, child);
    return child;
}

void CStoreTree::Remove(const StoreNodePtr& parent, const StoreNodePtr& node)
{
    // The subtree is destroyed after the lock is released: a large one must
    // not hold up every other thread.
    StoreNodePtr removed;
    {
        Lock lock(m_mutex);
        const auto entry = parent->m_children.find(node->m_order);
        if (entry == parent->m_children.end() || entry->second != node)
            return;
        removed = std::move(entry->second);
        parent->m_children.erase(entry);
    }
}

void CStoreTree::RemoveChildren(const StoreNodePtr& node)
{
    std::map<std::uint64_t, StoreNodePtr> removed;
    {
        Lock lock(m_mutex);
        removed.swap(node->m_children);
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
    for (const auto& attribute : node->m_attributes)
    {
        if (attribute.first == name)
        {
            value = attribute.second;
            return true;
        }
    }
    return false;
}

void CStoreTree::SetAttribute(const StoreNodePtr& node, const std::string& name, const std::string& value)
{
    Lock lock(m_mutex);
    for (auto& attribute : node->m_attributes)
    {
        if (attribute.first == name)
        {
            attribute.second = value;
            return;
        }
    }
    // A record has a handful of attributes and a store may hold thousands
    // of records: a short list grows by one instead of doubling.
    auto& attributes = node->m_attributes;
    if (attributes.size() == attributes.capacity() && attributes.size() < s_shortAttributeList)
        attributes.reserve(attributes.size() + 1);
    attributes.emplace_back(name, value);
}

std::vector<std::string> CStoreTree::AttributeNames(const StoreNodePtr& node) const
{
    Lock lock(m_mutex);
    std::vector<std::string> names;
    names.reserve(node->m_attributes.size());
    for (const auto& attribute : node->m_attributes)
        names.push_back(attribute.first);
    return names;
}

std::string CStoreTree::Render(const StoreNodePtr& node) const
{
    pugi::xml_document document;
    {
        Lock lock(m_mutex);
        CopyInto(*node, document);
    }
    std::ostringstream out;
    document.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
    return out.str();
}
