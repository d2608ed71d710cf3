#ifndef DATASTORE_CSTORETREE_H
#define DATASTORE_CSTORETREE_H

#include "CMutex.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One element of the tree. Only CStoreTree touches the mutable fields, and
// only under its mutex. They carry no GUARDED_BY: that lock belongs to the
// tree, which a node does not know.
struct CStoreNode
{
    CStoreNode(std::string name, std::string value, std::uint64_t order, std::weak_ptr<CStoreNode> parent)
        : m_name(std::move(name)), m_value(std::move(value)), m_order(order), m_parent(std::move(parent))
    {
    }

    const std::string m_name;
    std::string m_value;
    std::vector<std::pair<std::string, std::string>> m_attributes;
    // Keyed by the order of addition, which never repeats within a parent:
    // the successor of a node is found from its key even after the node left
    // the map, so a walk survives concurrent removals without skipping.
    std::map<std::uint64_t, std::shared_ptr<CStoreNode>> m_children;
    const std::uint64_t m_order;
    std::uint64_t m_nextOrder = 0;
    // Weak: the parent owns its children, never the other way round.
    const std::weak_ptr<CStoreNode> m_parent;
};

using StoreNodePtr = std::shared_ptr<CStoreNode>;

// The tree of one data store and the one mutex that guards it. Removed nodes
// live on, detached, for as long as a position holds them.
class CStoreTree
{
public:
    explicit CStoreTree(std::string rootName);
    CStoreTree(const CStoreTree&) = delete;
    CStoreTree& operator=(const CStoreTree&) = delete;

    const StoreNodePtr& Root() const { return m_root; }

    // The node at `path` below `from` and, in `parent`, the node it is a
    // child of; null when a step is missing or empty.
    StoreNodePtr FindPath(const StoreNodePtr& from, const std::string& path, StoreNodePtr& parent) const;
    StoreNodePtr FirstChild(const StoreNodePtr& node) const;
    // The first child of `parent` added after `node`; null after the last.
    StoreNodePtr NextSibling(const StoreNodePtr& parent, const StoreNodePtr& node) const;
    bool HasChildren(const StoreNodePtr& node) const;
    std::size_t ChildCount(const StoreNodePtr& node) const;

    StoreNodePtr AddChild(const StoreNodePtr& node, std::string name, std::string value);
    void Remove(const StoreNodePtr& parent, const StoreNodePtr& node);
    void RemoveChildren(const StoreNodePtr& node);

    std::string GetValue(const StoreNodePtr& node) const;
    void SetValue(const StoreNodePtr& node, const std::string& value);
    bool GetAttribute(const StoreNodePtr& node, const std::string& name, std::string& value) const;
    void SetAttribute(const StoreNodePtr& node, const std::string& name, const std::string& value);
    std::vector<std::string> AttributeNames(const StoreNodePtr& node) const;

    std::string Render(const StoreNodePtr& node) const;

private:
    mutable CMutex m_mutex;
    const StoreNodePtr m_root;
};

#endif
