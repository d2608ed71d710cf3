/*
 * Checks a tree of named nodes that carry a value and attributes, reached through iterator handles
 * that stand for a node or for the end of a node's children. The first group of tests works on a
 * small private tree and covers path search, sibling steps, appending, removal and the XML dump.
 * The second group uses one process-wide store, and ends with a threaded find-or-add under that
 * store's lock. Many expectations rest on node identity, sibling order and child counts, so a
 * change to the sample tree shifts numbers in several tests.
 */
#include "SPIDataStore.h"
#include "datastore/CDataStore.h"
#include "datastore/CGlobalStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
// A private store shaped like the records the module keeps:
//   Root
//     A = "a1"      { B = "b1" }
//     A = "a2"
//     CNXMessage    { Source = "s", Destination = "d" }
//     Empty
class DataStoreTest : public ::testing::Test
{
protected:
    // The order matters: tests expect the root's children as a1, a2, CNXMessage, Empty, four in
    // number, so that one append gives 5 and one removal gives 3. The doubled name "A" lets a test
    // tell a search by name from a step by position.
    void SetUp() override
    {
        SPIDataStoreIterator a = m_root.AddChild("A", "a1");
        a.AddChild("B", "b1");
        m_root.AddChild("A", "a2");
        SPIDataStoreIterator message = m_root.AddChild("CNXMessage", "");
        message.AddChild("Source", "s");
        message.AddChild("Destination", "d");
        m_root.AddChild("Empty", "");
    }

    // Lists the direct children as name=value in sibling order; grandchildren such as B do not
    // appear. A child without a value shows as "Empty=", and a childless parent gives an empty
    // vector because Begin already equals End.
    static std::vector<std::string> ChildValues(const SPIDataStoreIterator& parent)
    {
        std::vector<std::string> values;
        for (SPIDataStoreIterator child = parent.Begin(); parent.End() != child; child++)
            values.push_back(child.GetName() + "=" + child.GetValue());
        return values;
    }

    // The initializer runs again for each test, as googletest builds a new fixture object every
    // time, so one test's changes are not seen by the next.
    SPIDataStoreIterator m_root = CDataStore::Create("Root");
};

struct FindCase
{
    const char* path;
    const char* expected; // value of the node found; nullptr: not found
};

TEST_F(DataStoreTest, FindWalksFirstChildOfEachNameOrEndsAtTheSearchedNode)
{
    // Names must match exactly and an empty segment is not skipped: a leading, trailing or doubled
    // slash makes the search fail, as does "a" for "A". "CNXMessage/Source/Deeper" gets through
    // two steps and fails at the third.
    const FindCase cases[] = {
        {"A", "a1"},
        {"A/B", "b1"},
        {"CNXMessage/Source", "s"},
        {"CNXMessage/Destination", "d"},
        {"Missing", nullptr},
        {"A/Missing", nullptr},
        {"CNXMessage/Source/Deeper", nullptr},
        {"", nullptr},
        {"/A", nullptr},
        {"A/", nullptr},
        {"CNXMessage//Source", nullptr},
        {"a", nullptr},
    };
    for (const FindCase& c : cases)
    {
        SCOPED_TRACE(std::string("path \"") + c.path + "\"");
        const SPIDataStoreIterator found = m_root.Find(c.path);
        if (c.expected != nullptr)
        {
            ASSERT_FALSE(found.IsEnd());
            EXPECT_EQ(found.GetValue(), c.expected);
            EXPECT_NE(found, m_root.End());
        }
        else
        {
            // End of the node searched from, even when the walk got deeper.
            EXPECT_TRUE(found == m_root.End());
            EXPECT_FALSE(found != m_root.End());
            // For "A/Missing" the walk has already reached A when it fails. If the result were A's
            // end, a caller comparing with the end of the node it searched from would take the
            // failure for a hit.
            EXPECT_NE(found, m_root.Find("A").End());
        }
    }
}

TEST_F(DataStoreTest, FindFromAFoundNodeKnowsItsParent)
{
    const SPIDataStoreIterator source = m_root.Find("CNXMessage/Source");
    EXPECT_EQ(source.GetParent(), m_root.Find("CNXMessage"));
    EXPECT_EQ(source.GetParent().GetParent(), m_root);
    // Stepping on from a path result walks the grandchild's siblings.
    SPIDataStoreIterator step = source;
    step++;
    EXPECT_EQ(step.GetName(), "Destination");
    step++;
    // Destination is the last child, so the second step lands on the end of CNXMessage's children
    // and not on a sibling of CNXMessage such as Empty.
    EXPECT_EQ(step, m_root.Find("CNXMessage").End());
}

TEST_F(DataStoreTest, BeginAndFirstChildOfAChildlessNodeEqualItsEnd)
{
    const SPIDataStoreIterator empty = m_root.Find("Empty");
    EXPECT_FALSE(empty.HasChildren());
    EXPECT_EQ(empty.GetChildCount(), 0u);
    // A loop from Begin to End runs zero times here. FirstChild agrees, so its result can be
    // tested against End without asking HasChildren first.
    EXPECT_EQ(empty.Begin(), empty.End());
    EXPECT_EQ(empty.FirstChild(), empty.End());
    EXPECT_TRUE(ChildValues(empty).empty());
}

TEST_F(DataStoreTest, AddChildAppendsInOrderAndNeverReplaces)
{
    EXPECT_TRUE(m_root.HasChildren());
    EXPECT_EQ(ChildValues(m_root), (std::vector<std::string> {"A=a1", "A=a2", "CNXMessage=", "Empty="}));

    // The third "A" goes behind Empty as the fifth child, while a search for "A" still gives a1,
    // the earliest of that name.
    const SPIDataStoreIterator added = m_root.AddChild("A", "a3");
    EXPECT_EQ(added.GetValue(), "a3");
    EXPECT_EQ(added.GetParent(), m_root);
    EXPECT_EQ(m_root.GetChildCount(), 5u);
    EXPECT_EQ(m_root.Find("A").GetValue(), "a1");
    EXPECT_EQ(ChildValues(m_root).back(), "A=a3");

    const SPIDataStoreIterator fresh = m_root.Find("Empty").AddChild("Error", "");
    EXPECT_EQ(m_root.Find("Empty/Error"), fresh);
    EXPECT_EQ(m_root.Find("Empty").FirstChild(), fresh);
}

TEST_F(DataStoreTest, PositionsCompareByNodeNotByHandle)
{
    const SPIDataStoreIterator a1 = m_root.Find("A");
    SPIDataStoreIterator second = m_root.Begin();
    // The second child is also named "A", so its inequality with a1 below shows that an equal name
    // is not enough.
    second++;

    EXPECT_EQ(a1, m_root.Begin());
    EXPECT_EQ(a1, m_root.FirstChild());
    EXPECT_NE(a1, second);
    EXPECT_EQ(m_root.End(), m_root.End());
    EXPECT_EQ(m_root.Find("Missing"), m_root.Find("Other"));
    // An end belongs to its parent: the root's end and a1's end differ, although neither stands
    // for a node.
    EXPECT_NE(m_root.End(), a1.End());
    EXPECT_NE(a1, a1.End());
    EXPECT_NE(m_root, CDataStore::Create("Root"));
    EXPECT_NE(m_root.End(), CDataStore::Create("Root").End());
}

TEST_F(DataStoreTest, PostfixIncrementMovesOnlyThisHandle)
{
    SPIDataStoreIterator walker = m_root.Begin();
    const SPIDataStoreIterator copy = walker;
    // The postfix form gives back the position before the step, so before stays at a1 with copy
    // while walker moves on to a2.
    const SPIDataStoreIterator before = walker++;

    EXPECT_EQ(before, copy);
    EXPECT_EQ(copy.GetValue(), "a1");
    EXPECT_EQ(walker.GetValue(), "a2");
    // From a2, two steps pass CNXMessage and reach Empty; one more reaches the end.
    walker++;
    walker++;
    EXPECT_EQ(walker.GetName(), "Empty");
    walker++;
    EXPECT_EQ(walker, m_root.End());
}

TEST_F(DataStoreTest, AssignmentSharesTheNewPosition)
{
    SPIDataStoreIterator handle;
    EXPECT_FALSE(handle.IsValid());
    const SPIDataStoreIterator result = (handle = m_root.Find("A/B"));
    EXPECT_EQ(handle.GetValue(), "b1");
    EXPECT_EQ(result, handle);
    handle = m_root.AddChild("Error", "");
    EXPECT_EQ(handle, m_root.Find("Error"));
}

TEST_F(DataStoreTest, ValuesAndAttributes)
{
    const SPIDataStoreIterator endpoint = m_root.AddChild("Endpoint", "");
    EXPECT_EQ(endpoint.GetAttribute("RegOpt"), "");
    // A missing attribute and an empty one both read as "", so HasAttribute is what tells them
    // apart; compare "Empty" below.
    EXPECT_FALSE(endpoint.HasAttribute("RegOpt"));

    endpoint.SetAttribute("Name", "a.b");
    endpoint.SetAttribute("RegOpt", "UNIQUE");
    // A value of another length, set before the others: they stay as they were.
    endpoint.SetAttribute("Name", "c.d.longer");
    endpoint.SetAttribute("Empty", "");
    EXPECT_EQ(endpoint.GetAttribute("Name"), "c.d.longer");
    EXPECT_EQ(endpoint.GetAttribute("RegOpt"), "UNIQUE");
    EXPECT_EQ(endpoint.GetAttribute("name"), "");
    EXPECT_TRUE(endpoint.HasAttribute("Empty"));
    // Names come in the order of their first setting: the second write to "Name" changed its value
    // but not its place.
    EXPECT_EQ(endpoint.GetAttributeNames(), (std::vector<std::string> {"Name", "RegOpt", "Empty"}));

    m_root.Find("CNXMessage/Source").SetValue("changed");
    EXPECT_EQ(m_root.Find("CNXMessage/Source").GetValue(), "changed");
}

TEST_F(DataStoreTest, RemovingTheCurrentChildInALoopLeavesTheOthers)
{
    const SPIDataStoreIterator endpoints = m_root.AddChild("Endpoints", "");
    for (const char* name : {"x", "y", "z"})
        endpoints.AddChild("Endpoint", "").SetAttribute("Name", name);

    for (SPIDataStoreIterator child = endpoints.Begin(); endpoints.End() != child; child++)
    {
        if (child.GetAttribute("Name") == "y")
        {
            child.Remove();
            // Leaves the loop right after the removal, so this test does not step on from a
            // removed node; other tests below cover that.
            break;
        }
    }
    std::vector<std::string> names;
    for (SPIDataStoreIterator child = endpoints.Begin(); endpoints.End() != child; child++)
        names.push_back(child.GetAttribute("Name"));
    EXPECT_EQ(names, (std::vector<std::string> {"x", "z"}));
}

TEST_F(DataStoreTest, RemoveTakesTheSubtreeOut)
{
    const SPIDataStoreIterator a1 = m_root.Find("A");
    a1.Remove();
    // The second "A" is now the first of its name; the grandchild went along.
    EXPECT_EQ(m_root.Find("A").GetValue(), "a2");
    EXPECT_EQ(m_root.Find("A/B"), m_root.End());
    EXPECT_EQ(m_root.GetChildCount(), 3u);
    // The node is already out, so removing it again changes nothing: the count stays at 3 and a2
    // is not taken in its place.
    a1.Remove();
    EXPECT_EQ(m_root.GetChildCount(), 3u);
}

TEST_F(DataStoreTest, ARemovedNodeStaysReadableAndDetached)
{
    SPIDataStoreIterator a1 = m_root.Find("A");
    m_root.Find("A").Remove();

    EXPECT_EQ(a1.GetValue(), "a1");
    EXPECT_EQ(a1.Find("B").GetValue(), "b1");
    a1.SetValue("still");
    EXPECT_EQ(a1.GetValue(), "still");
    // A removed node still accepts children, but they stay with it: "A/Orphan" searched from the
    // root goes through a2 and finds nothing.
    const SPIDataStoreIterator orphan = a1.AddChild("Orphan", "");
    EXPECT_EQ(a1.Find("Orphan"), orphan);
    EXPECT_EQ(m_root.Find("A").GetValue(), "a2");
    EXPECT_EQ(m_root.Find("A/Orphan"), m_root.End());
    EXPECT_EQ(a1.GetParent(), m_root);

    // Stepping on from it continues with the siblings still in the parent.
    a1++;
    EXPECT_EQ(a1.GetValue(), "a2");
}

TEST_F(DataStoreTest, StepFromANodeRemovedUnderneathContinuesWithoutSkipping)
{
    // The siblings start as a1, a2, CNXMessage, Empty. With a2 and CNXMessage removed and Late
    // appended, stepping on from a2 must give Empty and then Late: a removed follower is passed
    // over, and a child added after the removal is still met.
    SPIDataStoreIterator walker = m_root.Begin();
    walker++; // second "A"
    SPIDataStoreIterator next = walker;
    next++;
    next.Remove();    // "CNXMessage", the next one
    walker.Remove();  // and the current one
    m_root.AddChild("Late", "");
    walker++;
    EXPECT_EQ(walker.GetName(), "Empty");
    walker++;
    EXPECT_EQ(walker.GetName(), "Late");
}

TEST_F(DataStoreTest, TheRootHasNoParentAndNoSiblings)
{
    EXPECT_FALSE(m_root.GetParent().IsValid());
    EXPECT_EQ(m_root.GetName(), "Root");
    SPIDataStoreIterator past = m_root;
    // Stepping on from the root gives an end that is neither the root nor the end of the root's
    // children, so a loop over those children would not stop at it.
    past++;
    EXPECT_TRUE(past.IsEnd());
    EXPECT_NE(past, m_root.End());
    EXPECT_NE(past, m_root);
}

TEST_F(DataStoreTest, EndKnowsWhoseChildrenItEnds)
{
    const SPIDataStoreIterator end = m_root.Find("CNXMessage").End();
    EXPECT_TRUE(end.IsEnd());
    EXPECT_EQ(end.GetParent(), m_root.Find("CNXMessage"));
}

TEST_F(DataStoreTest, PositionsKeepTheirStoreAlive)
{
    // Declared outside the block to outlive root, the handle that came with the new store.
    // Afterwards it must still reach both its own node and the parent.
    SPIDataStoreIterator child;
    {
        SPIDataStoreIterator root = CDataStore::Create("Root");
        child = root.AddChild("Kept", "v");
    }
    EXPECT_EQ(child.GetValue(), "v");
    EXPECT_EQ(child.GetParent().Find("Kept"), child);
}

TEST_F(DataStoreTest, StoreHandleReachesTheSameStore)
{
    const SPIDataStore store = m_root.Find("A/B").GetStore();
    EXPECT_EQ(store.GetRoot(), m_root);
    SPIDataStore copy;
    copy = store;
    // Clearing through the copy shows in m_root and in store, so store handles share one tree. The
    // root itself stays, now childless, and is dumped as a self-closing tag.
    copy.Clear();
    EXPECT_FALSE(m_root.HasChildren());
    EXPECT_EQ(store.Dump(), "<Root />\n");
}

TEST_F(DataStoreTest, DumpRendersTheSubtreeAsEscapedXml)
{
    const SPIDataStoreIterator error = m_root.AddChild("Error", "");
    error.SetAttribute("Kind", "say \"hi\" & <go>");
    error.AddChild("Detail", "a<b && c>d");
    error.AddChild("Code", "4100");
    // Attributes and text are escaped differently: in the attribute the double quote is escaped
    // and > is left as it is, while in text > is escaped too. Children are indented by two spaces,
    // and a leaf with a value stays on one line.
    EXPECT_EQ(error.Dump(), "<Error Kind=\"say &quot;hi&quot; &amp; &lt;go>\">\n"
                            "  <Detail>a&lt;b &amp;&amp; c&gt;d</Detail>\n"
                            "  <Code>4100</Code>\n"
                            "</Error>\n");
}

TEST_F(DataStoreTest, RemoveChildrenEmptiesANode)
{
    const SPIDataStoreIterator message = m_root.Find("CNXMessage");
    // Taken before the removal, since no path from the root leads to the node afterwards.
    const SPIDataStoreIterator source = message.Find("Source");
    message.RemoveChildren();
    EXPECT_FALSE(message.HasChildren());
    EXPECT_EQ(source.GetValue(), "s");
}

// The process-wide store, as the module uses it: one root taken per
// operation, records found again through fresh roots.
class GlobalStoreTest : public ::testing::Test
{
protected:
    // The store outlives a test, so it is emptied on both sides: before, to start without records
    // left by other code, and after, to leave none behind.
    void SetUp() override { CGlobalStore::Clear(); }
    void TearDown() override { CGlobalStore::Clear(); }
};

TEST_F(GlobalStoreTest, EveryGetReachesTheSameStore)
{
    EXPECT_EQ(CGlobalStore::Get(), CGlobalStore::Get());
    EXPECT_EQ(CGlobalStore::Get().GetName(), "Root");

    // Find or create, with the lookup on a second root handle.
    SPIDataStoreIterator root = CGlobalStore::Get();
    // The search starts from a temporary handle, yet a failed result must equal the end taken from
    // root, since that comparison decides whether the record is added.
    SPIDataStoreIterator error = CGlobalStore::Get().Find("Error");
    ASSERT_TRUE(error == root.End());
    error = root.AddChild("Error", "");
    error.AddChild("Code", "");
    error.Find("Code").SetValue("4100");

    EXPECT_EQ(CGlobalStore::Get().Find("Error/Code").GetValue(), "4100");
    EXPECT_NE(CGlobalStore::Get().Find("Error"), CGlobalStore::Get().End());
}

TEST_F(GlobalStoreTest, ClearEmptiesTheRoot)
{
    CGlobalStore::Get().AddChild("Endpoints", "");
    CGlobalStore::Clear();
    EXPECT_FALSE(CGlobalStore::Get().HasChildren());
}

// A find-or-add under the record lock, from many threads at once: one child
// is made, and each thread's look-then-add of its own record is one step.
TEST_F(GlobalStoreTest, WithChildMakesOneChildAndRunsEachVisitAlone)
{
    // Eight threads with 200 rounds make 1600 visits over 200 names, so each name is looked up
    // eight times but may be added just once.
    constexpr int s_threads = 8;
    constexpr int s_rounds = 200;
    // All start together, so that their looks meet.
    std::atomic<int> ready {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < s_threads; ++t)
        threads.emplace_back([&ready] {
            ready.fetch_add(1);
            while (ready.load() < s_threads)
                std::this_thread::yield();
            for (int round = 0; round < s_rounds; ++round)
                CGlobalStore::WithChild("Endpoints", true, [round](SPIDataStoreIterator& endpoints) {
                    const std::string name = std::to_string(round);
                    // A hit returns from this visit, not from the thread, which goes on with its
                    // next round. The look and the add must run under one lock; otherwise two
                    // threads could both miss a name and add it twice.
                    for (SPIDataStoreIterator record = endpoints.Begin(); record != endpoints.End(); record++)
                        if (record.GetAttribute("Name") == name)
                            return;
                    endpoints.AddChild("Endpoint", "").SetAttribute("Name", name);
                });
        });
    for (std::thread& thread : threads)
        thread.join();

    SPIDataStoreIterator root = CGlobalStore::Get();
    // Counted by hand, as Find would give the first "Endpoints" and hide a second one.
    int lists = 0;
    for (SPIDataStoreIterator child = root.Begin(); child != root.End(); child++)
        lists += child.GetName() == "Endpoints" ? 1 : 0;
    EXPECT_EQ(lists, 1);
    int records = 0;
    SPIDataStoreIterator endpoints = root.Find("Endpoints");
    for (SPIDataStoreIterator record = endpoints.Begin(); record != endpoints.End(); record++)
        ++records;
    EXPECT_EQ(records, s_rounds) << "one record per name, however many threads looked for it at once";
}

TEST_F(GlobalStoreTest, WithChildWithoutAddVisitsOnlyAChildThatIsThere)
{
    int visits = 0;
    // Without the add flag a missing child makes the call return false and skips the visitor.
    EXPECT_FALSE(CGlobalStore::WithChild("Endpoints", false, [&](SPIDataStoreIterator&) { ++visits; }));
    EXPECT_EQ(visits, 0);
    EXPECT_FALSE(CGlobalStore::Get().HasChildren()) << "a look without add adds nothing";

    CGlobalStore::Get().AddChild("Endpoints", "first");
    EXPECT_TRUE(CGlobalStore::WithChild("Endpoints", false, [&](SPIDataStoreIterator& endpoints) {
        ++visits;
        EXPECT_EQ(endpoints.GetValue(), "first");
    }));
    EXPECT_EQ(visits, 1);
}
} // namespace
