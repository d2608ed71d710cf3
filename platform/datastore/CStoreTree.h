#ifndef DATASTORE_CSTORETREE_H
#define DATASTORE_CSTORETREE_H

#include "CMutex.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct CStoreNode;
using StoreNodePtr = std::shared_ptr<CStoreNode>;

// The attributes of a node, in the order they were first set, packed into
// one text of length-prefixed names and values: a store may hold thousands
// of small records, and a list of string pairs costs a few times their text.
class CStoreAttributes
{
public:
    // False when the node has no attribute of that name; `value` views the
    // packed text until the next Set.
    bool Find(std::string_view name, std::string_view& value) const;
    void Set(std::string_view name, std::string_view value);
    // Calls visit(name, value) for each, in order.
    template <class Visit>
    void ForEach(Visit visit) const
    {
        for (std::size_t at = 0; at < m_packed.size();)
        {
            const std::string_view name = Next(at);
            const std::string_view value = Next(at);
            visit(name, value);
        }
    }
    std::size_t Count() const;

private:
    std::string_view Next(std::size_t& at) const;
    void Append(std::string_view text);

    std::string m_packed;
};

// The children of a node, which most nodes have none of.
struct CStoreChildren
{
    // In the order of addition, whose numbers never repeat within a
    // parent: the successor of a node is found from its number even after
    // the node left, so a walk survives concurrent removals without
    // skipping. A list, not a map: a record costs its parent 16 bytes.
    std::vector<StoreNodePtr> m_nodes;
    std::uint64_t m_nextOrder = 0;
};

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
    CStoreAttributes m_attributes;
    std::unique_ptr<CStoreChildren> m_children; // null until the first child
    const std::uint64_t m_order;
    // Weak: the parent owns its children, never the other way round.
    const std::weak_ptr<CStoreNode> m_parent;
};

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
