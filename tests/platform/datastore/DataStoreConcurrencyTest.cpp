#include "SPIDataStore.h"
#include "datastore/CDataStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Children named "Stable" stay for the whole test; "Churn" children are
// added and removed around them by other threads.
class DataStoreConcurrencyTest : public ::testing::Test
{
protected:
    static constexpr int s_stableCount = 20;
    static constexpr int s_rounds = 300;

    void SetUp() override
    {
        m_endpoints = m_root.AddChild("Endpoints", "");
        for (int i = 0; i < s_stableCount; ++i)
        {
            m_endpoints.AddChild("Churn", "");
            m_endpoints.AddChild("Stable", std::to_string(i));
        }
    }

    // Each walk must meet every stable child once, in order.
    void WalkAndCheck(int& failures) const
    {
        // Handles are per thread: each walker takes its own copies.
        SPIDataStoreIterator parent = m_root.Find("Endpoints");
        int expected = 0;
        for (SPIDataStoreIterator child = parent.Begin(); parent.End() != child; child++)
        {
            if (child.GetName() != "Stable")
                continue;
            if (child.GetValue() != std::to_string(expected))
                ++failures;
            ++expected;
        }
        if (expected != s_stableCount)
            ++failures;
    }

    SPIDataStoreIterator m_root = CDataStore::Create("Root");
    SPIDataStoreIterator m_endpoints;
};

TEST_F(DataStoreConcurrencyTest, WalksSeeEveryStableChildWhileOthersChurn)
{
    std::atomic<bool> stop {false};
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;

    // Adders: append and tag churn children, also below other churn nodes.
    for (int t = 0; t < 2; ++t)
    {
        threads.emplace_back([this, t] {
            SPIDataStoreIterator root = m_root.GetStore().GetRoot();
            for (int i = 0; i < s_rounds; ++i)
            {
                SPIDataStoreIterator added = root.Find("Endpoints").AddChild("Churn", "");
                added.SetAttribute("Adder", std::to_string(t));
                added.AddChild("Detail", "x").SetValue("y");
            }
        });
    }
    // Remover: takes out churn children, the current one while walking.
    threads.emplace_back([this, &stop] {
        SPIDataStoreIterator root = m_root.GetStore().GetRoot();
        while (!stop.load())
        {
            SPIDataStoreIterator parent = root.Find("Endpoints");
            for (SPIDataStoreIterator child = parent.Begin(); parent.End() != child; child++)
                if (child.GetName() == "Churn")
                    child.Remove();
        }
    });
    // Walkers and finders.
    for (int t = 0; t < 2; ++t)
    {
        threads.emplace_back([this, &stop, &failures, t] {
            while (!stop.load())
                WalkAndCheck(failures[t]);
        });
    }
    threads.emplace_back([this, &stop, &failures] {
        SPIDataStoreIterator root = m_root.GetStore().GetRoot();
        while (!stop.load())
        {
            SPIDataStoreIterator detail = root.Find("Endpoints/Churn/Detail");
            if (detail != root.End() && detail.GetValue().empty())
                ++failures[2];
            if (root.Find("Endpoints/Stable").GetValue() != "0")
                ++failures[2];
            (void)root.Dump();
        }
    });

    threads[0].join();
    threads[1].join();
    stop.store(true);
    for (std::size_t i = 2; i < threads.size(); ++i)
        threads[i].join();

    for (int count : failures)
        EXPECT_EQ(count, 0);
    int stable = 0;
    for (SPIDataStoreIterator child = m_endpoints.Begin(); m_endpoints.End() != child; child++)
        stable += child.GetName() == "Stable" ? 1 : 0;
    EXPECT_EQ(stable, s_stableCount);
}

TEST_F(DataStoreConcurrencyTest, PositionsOnRemovedSubtreesStayUsable)
{
    // One thread holds positions deep inside subtrees that another removes.
    std::atomic<int> removedRounds {0};
    std::thread remover([this, &removedRounds] {
        SPIDataStoreIterator root = m_root.GetStore().GetRoot();
        for (int i = 0; i < s_rounds; ++i)
        {
            SPIDataStoreIterator subtree = root.AddChild("Subtree", "");
            subtree.AddChild("Leaf", std::to_string(i));
            subtree.Remove();
            removedRounds.fetch_add(1);
        }
    });
    SPIDataStoreIterator root = m_root.GetStore().GetRoot();
    while (removedRounds.load() < s_rounds)
    {
        SPIDataStoreIterator leaf = root.Find("Subtree/Leaf");
        if (leaf == root.End())
            continue;
        // Whether or not it is gone by now, it still reads and steps.
        EXPECT_FALSE(leaf.GetValue().empty());
        leaf.SetAttribute("Seen", "1");
        leaf++;
        EXPECT_TRUE(leaf.IsEnd());
    }
    remover.join();
    EXPECT_EQ(root.Find("Subtree"), root.End());
}
} // namespace
