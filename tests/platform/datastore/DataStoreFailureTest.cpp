/*
 * Pins how the data store's handles and positions fail. Tables of named calls are run first on
 * empty handles, which must throw the smart pointer's exception for the exact handle type, and
 * then on a position past the last child. There, calls that need a node must throw KVException
 * with the store's own code, while plain position queries must work. The remaining tests cover
 * refused child names, removal of the root and the error codes themselves. After a refusal they
 * check that the tree is unchanged.
 */
#include "KVErrorRegistry.h"
#include "SPIDataStore.h"
#include "datastore/CDataStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
using IteratorHandle = NXSmartPtr<IDataStoreIterator, NOSCOPE_LOCK>;
using StoreHandle = NXSmartPtr<IDataStore, NOSCOPE_LOCK>;

// One call to try, with its label. In s_nodeCalls the label is also checked against the start of
// the error message, so it must be spelled as the store spells the operation.
struct PositionCall
{
    const char* name;
    // Takes the handle by non-const reference because calls such as p++ change the position they
    // are given.
    std::function<void(SPIDataStoreIterator&)> call;
};

// Every operation that needs a node; the module's ones first.
const std::vector<PositionCall> s_nodeCalls = {
    {"Find", [](SPIDataStoreIterator& p) { p.Find("A"); }},
    {"Begin", [](SPIDataStoreIterator& p) { p.Begin(); }},
    {"operator++", [](SPIDataStoreIterator& p) { p++; }},
    {"Remove", [](SPIDataStoreIterator& p) { p.Remove(); }},
    {"AddChild", [](SPIDataStoreIterator& p) { p.AddChild("A", ""); }},
    {"HasChildren", [](SPIDataStoreIterator& p) { p.HasChildren(); }},
    {"FirstChild", [](SPIDataStoreIterator& p) { p.FirstChild(); }},
    {"End", [](SPIDataStoreIterator& p) { p.End(); }},
    {"GetAttribute", [](SPIDataStoreIterator& p) { p.GetAttribute("Name"); }},
    {"SetAttribute", [](SPIDataStoreIterator& p) { p.SetAttribute("Name", "x"); }},
    {"SetValue", [](SPIDataStoreIterator& p) { p.SetValue("x"); }},
    {"GetValue", [](SPIDataStoreIterator& p) { p.GetValue(); }},
    {"GetName", [](SPIDataStoreIterator& p) { p.GetName(); }},
    {"GetChildCount", [](SPIDataStoreIterator& p) { p.GetChildCount(); }},
    {"HasAttribute", [](SPIDataStoreIterator& p) { p.HasAttribute("Name"); }},
    {"GetAttributeNames", [](SPIDataStoreIterator& p) { p.GetAttributeNames(); }},
    {"RemoveChildren", [](SPIDataStoreIterator& p) { p.RemoveChildren(); }},
    {"Dump", [](SPIDataStoreIterator& p) { p.Dump(); }},
};

// Calls that work on any position but still go through get().
const std::vector<PositionCall> s_anyPositionCalls = {
    {"GetStore", [](SPIDataStoreIterator& p) { p.GetStore(); }},
    {"GetParent", [](SPIDataStoreIterator& p) { p.GetParent(); }},
    {"IsEnd", [](SPIDataStoreIterator& p) { p.IsEnd(); }},
    {"operator==", [](SPIDataStoreIterator& p) { (void)(p == CDataStore::Create("Root")); }},
    {"operator!=", [](SPIDataStoreIterator& p) { (void)(p != CDataStore::Create("Root")); }},
};

// H has to be the exact handle type, because KVSmartException<H> is a different class for each H.
// An exception for another handle type is not caught here and fails the test. typeName is the same
// type as the message should spell it.
template <class H>
void ExpectEmptyHandleFailure(const std::function<void()>& call, const std::string& typeName)
{
    try
    {
        call();
        ADD_FAILURE() << "no exception";
    }
    catch (const KVSmartException<H>& error)
    {
        EXPECT_EQ(error.GetErrorCode(), 62102u);
        const std::string context = error.GetErrorContext();
        EXPECT_NE(context.find("KVSmartPtr::get()"), std::string::npos) << context;
        EXPECT_NE(context.find("{" + typeName + "}"), std::string::npos) << context;
        // With the closing brace last, nothing may follow the type name in the context.
        EXPECT_EQ(context.back(), '}') << context;
    }
}

TEST(DataStoreFailureTest, EveryForwarderOnAnEmptyHandleNamesTheHandleType)
{
    for (const auto* table : {&s_nodeCalls, &s_anyPositionCalls})
    {
        for (const PositionCall& c : *table)
        {
            SCOPED_TRACE(c.name);
            // Made anew for each call, so that no call can depend on what an earlier one did to
            // the handle.
            SPIDataStoreIterator empty;
            ExpectEmptyHandleFailure<IteratorHandle>([&] { c.call(empty); },
                                                     "NXSmartPtr<IDataStoreIterator, NOSCOPE_LOCK>");
            // The failed call must not have created a node or store behind the handle.
            EXPECT_FALSE(empty.IsValid());
        }
    }
    SPIDataStoreIterator empty;
    // The right side throws before the assignment takes place, so a walk started on an empty
    // handle fails at Begin.
    ExpectEmptyHandleFailure<IteratorHandle>([&] { empty = empty.Begin(); },
                                             "NXSmartPtr<IDataStoreIterator, NOSCOPE_LOCK>");
    // The other side of a comparison is dereferenced too.
    SPIDataStoreIterator root = CDataStore::Create("Root");
    ExpectEmptyHandleFailure<IteratorHandle>([&] { (void)(root == empty); },
                                             "NXSmartPtr<IDataStoreIterator, NOSCOPE_LOCK>");

    // Declared const to show that the store's calls can be made through a const handle and still
    // report that it is empty.
    const SPIDataStore store;
    ExpectEmptyHandleFailure<StoreHandle>([&] { store.GetRoot(); }, "NXSmartPtr<IDataStore, NOSCOPE_LOCK>");
    ExpectEmptyHandleFailure<StoreHandle>([&] { store.Clear(); }, "NXSmartPtr<IDataStore, NOSCOPE_LOCK>");
    ExpectEmptyHandleFailure<StoreHandle>([&] { store.Dump(); }, "NXSmartPtr<IDataStore, NOSCOPE_LOCK>");
}

TEST(DataStoreFailureTest, OperationsNeedingANodeRefuseAPastTheEndPosition)
{
    SPIDataStoreIterator root = CDataStore::Create("Root");
    root.AddChild("A", "a");
    for (const PositionCall& c : s_nodeCalls)
    {
        SCOPED_TRACE(c.name);
        // Find answers a missing name with the past-the-end position of the node searched, not
        // with an empty handle, so these calls reach the store's own check.
        SPIDataStoreIterator end = root.Find("Missing");
        try
        {
            c.call(end);
            ADD_FAILURE() << "no exception";
        }
        catch (const KVException& error)
        {
            EXPECT_EQ(error.GetErrorCode(), CStorePosition::s_invalidStateCode);
            const std::string message = error.GetErrorMessage();
            // rfind with position 0 can match only at the start, so this tests that the message
            // begins with the name of the call.
            EXPECT_EQ(message.rfind(c.name, 0), 0u) << message;
            EXPECT_NE(message.find("past the end of the children of \"Root\""), std::string::npos) << message;
        }
        // A refused call, p++ and Remove included, must leave the position where it was.
        EXPECT_TRUE(end == root.End());
    }
    // Root still has its one child with value "a", so neither the refused AddChild nor the refused
    // SetValue("x") reached the tree.
    EXPECT_EQ(root.GetChildCount(), 1u);
    EXPECT_EQ(root.Find("A").GetValue(), "a");
}

TEST(DataStoreFailureTest, PositionQueriesWorkPastTheEnd)
{
    SPIDataStoreIterator root = CDataStore::Create("Root");
    SPIDataStoreIterator end = root.End();
    // The two comparison entries set the position against one from another store, which must give
    // an answer and not throw.
    for (const PositionCall& c : s_anyPositionCalls)
    {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW(c.call(end));
    }
}

TEST(DataStoreFailureTest, UnreachableChildNamesAreRefused)
{
    SPIDataStoreIterator root = CDataStore::Create("Root");
    // Find splits its path at "/", so a child with a slash in its name, or with no name, could not
    // be found again. AddChild therefore refuses it.
    for (const char* name : {"", "/", "a/b", "Endpoints/"})
    {
        SCOPED_TRACE(std::string("name \"") + name + "\"");
        try
        {
            root.AddChild(name, "");
            ADD_FAILURE() << "no exception";
        }
        catch (const KVException& error)
        {
            EXPECT_EQ(error.GetErrorCode(), CStorePosition::s_invalidArgumentCode);
            EXPECT_NE(error.GetErrorMessage().find("AddChild(\"" + std::string(name) + "\")"), std::string::npos);
        }
    }
    // None of the refused names may have left a child behind.
    EXPECT_FALSE(root.HasChildren());
}

TEST(DataStoreFailureTest, TheRootCannotBeRemoved)
{
    SPIDataStoreIterator root = CDataStore::Create("Root");
    root.AddChild("A", "");
    try
    {
        root.Remove();
        ADD_FAILURE() << "no exception";
    }
    catch (const KVException& error)
    {
        EXPECT_EQ(error.GetErrorCode(), CStorePosition::s_invalidStateCode);
        // The message must point to RemoveChildren, the call that empties a tree and keeps its
        // root.
        EXPECT_NE(error.GetErrorMessage().find("RemoveChildren"), std::string::npos);
    }
    // The refusal comes before anything is taken out, so child A is still there.
    EXPECT_TRUE(root.HasChildren());
}

// The tests above compare with the constants of CStorePosition. This one ties those to the
// framework's values, so a change on one side alone is noticed.
TEST(DataStoreFailureTest, StoreCodesAreTheFrameworkCodes)
{
    EXPECT_EQ(CStorePosition::s_invalidArgumentCode, static_cast<unsigned long>(ERR_INVALID_ARGUMENT));
    EXPECT_EQ(CStorePosition::s_invalidStateCode, static_cast<unsigned long>(ERR_INVALID_STATE));
}
} // namespace
