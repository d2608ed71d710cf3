#ifndef IDATASTOREITERATOR_H
#define IDATASTOREITERATOR_H

#include <cstddef>
#include <string>
#include <vector>

class SPIDataStore;
class SPIDataStoreIterator;

// A position in a data store: one node, or the past-the-end position of one
// node's children. Positions are immutable values; moving along the children
// hands out a new position, so copies of a handle never move each other.
// Every operation except IsEnd, IsEqual, GetStore and GetParent needs a node
// and throws KVException on a past-the-end position.
class IDataStoreIterator
{
public:
    virtual ~IDataStoreIterator() = default;

    virtual SPIDataStore GetStore() = 0;
    virtual SPIDataStoreIterator GetParent() = 0;
    virtual std::string GetName() = 0;
    virtual bool IsEnd() = 0;

    // The first child of each name along `path` (names separated by "/");
    // End() of this node when any step is missing.
    virtual SPIDataStoreIterator Find(std::string path) = 0;
    virtual SPIDataStoreIterator Begin() = 0;
    virtual SPIDataStoreIterator FirstChild() = 0;
    virtual SPIDataStoreIterator End() = 0;
    // The next sibling still in the parent, or the parent's End().
    virtual SPIDataStoreIterator Next() = 0;
    virtual bool IsEqual(const SPIDataStoreIterator& other) = 0;

    virtual bool HasChildren() = 0;
    virtual std::size_t GetChildCount() = 0;
    // Appends; a child of the same name stays.
    virtual SPIDataStoreIterator AddChild(std::string name, std::string value) = 0;
    virtual void Remove() = 0;
    virtual void RemoveChildren() = 0;

    virtual std::string GetValue() = 0;
    virtual void SetValue(const std::string& value) = 0;
    // "" for an attribute the node does not have.
    virtual std::string GetAttribute(const std::string& name) = 0;
    virtual bool HasAttribute(const std::string& name) = 0;
    virtual void SetAttribute(const std::string& name, const std::string& value) = 0;
    // In the order the attributes were first set.
    virtual std::vector<std::string> GetAttributeNames() = 0;

    // The subtree as indented XML, for diagnostics.
    virtual std::string Dump() = 0;
};

#endif
