#include "datastore/CDataStore.h"

#include "KVException.h"

CStorePosition::CStorePosition(std::shared_ptr<CStoreTree> tree, StoreNodePtr node, StoreNodePtr parent)
    : m_tree(std::move(tree)), m_node(std::move(node)), m_parent(std::move(parent))
{
}

SPIDataStoreIterator CStorePosition::Make(const std::shared_ptr<CStoreTree>& tree, StoreNodePtr node,
                                          StoreNodePtr parent)
{
    return SPIDataStoreIterator(new CStorePosition(tree, std::move(node), std::move(parent)));
}

SPIDataStoreIterator CStorePosition::At(StoreNodePtr node, StoreNodePtr parent) const
{
    return Make(m_tree, std::move(node), std::move(parent));
}

// The returned reference is to the member itself, so it is valid as long as this position lives.
const StoreNodePtr& CStorePosition::Node(const char* operation) const
{
    if (!m_node)
    {
        const std::string owner = m_parent ? "\"" + m_parent->m_name + "\"" : "the root";
        throw KVException(KV_LOCATION("CStorePosition::Node()"), s_invalidStateCode,
                          std::string(operation) + " needs a node, but the position is past the end of the children of " +
                              owner + "; compare a position with End() before using it");
    }
    return m_node;
}

SPIDataStore CStorePosition::GetStore()
{
    return SPIDataStore(new CDataStore(m_tree));
}

SPIDataStoreIterator CStorePosition::GetParent()
{
    // A node's parent and the node whose children a past-the-end position
    // ends are both m_parent; only the root and the position after it have
    // none.
    if (!m_parent)
        return SPIDataStoreIterator();
    // The parent link in a node is const, so it is read without the tree's mutex. For a child of
    // the root, lock() gives null, which makes the result a proper root position.
    return At(m_parent, m_parent->m_parent.lock());
}

std::string CStorePosition::GetName()
{
    return Node("GetName")->m_name;
}

bool CStorePosition::IsEnd()
{
    return !m_node;
}

// A found position carries the direct parent of the node, so after Find("A/B") Next walks the
// children of A. A failed search gives the end of this node's own children, even when A exists and
// only B is missing, so the result can be compared with End().
SPIDataStoreIterator CStorePosition::Find(std::string path)
{
    const StoreNodePtr& from = Node("Find");
    StoreNodePtr parent;
    StoreNodePtr found = m_tree->FindPath(from, path, parent);
    if (!found)
        return At(nullptr, from);
    return At(std::move(found), std::move(parent));
}

SPIDataStoreIterator CStorePosition::Begin()
{
    const StoreNodePtr& node = Node("Begin");
    // Without children FirstChild gives null, and the result equals End().
    return At(m_tree->FirstChild(node), node);
}

SPIDataStoreIterator CStorePosition::FirstChild()
{
    const StoreNodePtr& node = Node("FirstChild");
    return At(m_tree->FirstChild(node), node);
}

SPIDataStoreIterator CStorePosition::End()
{
    return At(nullptr, Node("End"));
}

SPIDataStoreIterator CStorePosition::Next()
{
    const StoreNodePtr& node = Node("operator++");
    // The root has no siblings, and NextSibling dereferences the parent it is given, so this case
    // must not reach it.
    if (!m_parent)
        return At(nullptr, nullptr);
    return At(m_tree->NextSibling(m_parent, node), m_parent);
}

bool CStorePosition::IsEqual(const SPIDataStoreIterator& other)
{
    // The cast gives null for a null pointer as well as for another kind of iterator, and both
    // compare as unequal.
    const auto* position = dynamic_cast<const CStorePosition*>(other.get());
    if (position == nullptr || position->m_tree != m_tree)
        return false;
    // Nodes are compared by identity, not by name or value. If just one side is past the end the
    // answer is false; if both are, their parents decide, so the ends of two different nodes'
    // children differ.
    if (m_node || position->m_node)
        return m_node == position->m_node;
    return m_parent == position->m_parent;
}

bool CStorePosition::HasChildren()
{
    return m_tree->HasChildren(Node("HasChildren"));
}

std::size_t CStorePosition::GetChildCount()
{
    return m_tree->ChildCount(Node("GetChildCount"));
}

SPIDataStoreIterator CStorePosition::AddChild(std::string name, std::string value)
{
    const StoreNodePtr& node = Node("AddChild");
    // Such a child could never be reached again by Find.
    if (name.empty() || name.find('/') != std::string::npos)
        throw KVException(KV_LOCATION("CStorePosition::AddChild()"), s_invalidArgumentCode,
                          "AddChild(\"" + name + "\") under \"" + node->m_name +
                              "\": a child name must be non-empty and must not contain \"/\", which separates "
                              "the names of a Find path");
    return At(m_tree->AddChild(node, std::move(name), std::move(value)), node);
}

void CStorePosition::Remove()
{
    // This position keeps the node alive after the removal. Next still finds the following sibling
    // from the node's key, and a second Remove does nothing.
    const StoreNodePtr& node = Node("Remove");
    if (!m_parent)
        throw KVException(KV_LOCATION("CStorePosition::Remove()"), s_invalidStateCode,
                          "Remove on the root of the store: the root stays; use RemoveChildren to empty it");
    m_tree->Remove(m_parent, node);
}

void CStorePosition::RemoveChildren()
{
    m_tree->RemoveChildren(Node("RemoveChildren"));
}

std::string CStorePosition::GetValue()
{
    return m_tree->GetValue(Node("GetValue"));
}

void CStorePosition::SetValue(const std::string& value)
{
    m_tree->SetValue(Node("SetValue"), value);
}

std::string CStorePosition::GetAttribute(const std::string& name)
{
    // An absent attribute gives an empty string, the same as one set to an empty value;
    // HasAttribute tells them apart.
    std::string value;
    m_tree->GetAttribute(Node("GetAttribute"), name, value);
    return value;
}

bool CStorePosition::HasAttribute(const std::string& name)
{
    std::string value;
    return m_tree->GetAttribute(Node("HasAttribute"), name, value);
}

void CStorePosition::SetAttribute(const std::string& name, const std::string& value)
{
    m_tree->SetAttribute(Node("SetAttribute"), name, value);
}

std::vector<std::string> CStorePosition::GetAttributeNames()
{
    return m_tree->AttributeNames(Node("GetAttributeNames"));
}

std::string CStorePosition::Dump()
{
    return m_tree->Render(Node("Dump"));
}
