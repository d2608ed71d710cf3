#include "messaging/CAddressRules.h"
#include "messaging/CSubjectIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{
// Addresses that meet each other in every way the index files them apart:
// the same text held twice, plain addresses that share a first token or
// not, patterns with a literal, "*" or ">" first token, and a literal ">"
// token that is no wildcard.
const char* const s_subjects[] = {
    "a.b",   "a.b",   "a.c", "b.c", "a",     "a.*", "a.>",  "*.c", "*",  ">",
    "b.*.d", "b.x.d", "*.*", "c",   ">.q.*", "x.>", "x.y.z", "a.*.>",
};

struct CItem
{
    std::string m_subject;
    bool m_filed = false;
};

class CSubjectIndexTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* subject : s_subjects)
            m_items.push_back(std::make_unique<CItem>(CItem {subject}));
        for (auto& item : m_items)
            File(*item);
    }

    void File(CItem& item)
    {
        m_index.Add(item.m_subject, &item);
        item.m_filed = true;
    }

    // Taken out, and its text overwritten in place: the index must not
    // depend on it any more.
    void Unfile(CItem& item)
    {
        m_index.Remove(item.m_subject, &item);
        item.m_filed = false;
        std::fill(item.m_subject.begin(), item.m_subject.end(), 'z');
    }

    // For every address of the table (filed or not): the filed items the
    // index pairs with it are exactly those it overlaps, each once.
    void ExpectExactOverlaps()
    {
        for (const char* query : s_subjects)
        {
            std::multiset<const CItem*> found;
            m_index.ForEachCandidate(query, [&](CItem* item) {
                if (CAddressRules::Overlap(item->m_subject, query))
                    found.insert(item);
            });
            std::multiset<const CItem*> expected;
            for (const auto& item : m_items)
                if (item->m_filed && CAddressRules::Overlap(item->m_subject, query))
                    expected.insert(item.get());
            EXPECT_EQ(found, expected) << "overlaps of \"" << query << "\"";
        }
    }

    std::vector<std::unique_ptr<CItem>> m_items;
    CSubjectIndex<CItem*> m_index;
};

TEST_F(CSubjectIndexTest, FindsExactlyTheOverlapsOfPlainNamesAndPatterns)
{
    ExpectExactOverlaps();
}

TEST_F(CSubjectIndexTest, RemovalTakesOutOnlyThatItem)
{
    // Of an address held twice, one; plain and pattern addresses that
    // share a first token; a wildcard.
    for (std::size_t at : {0u, 2u, 5u, 9u, 7u})
    {
        Unfile(*m_items[at]);
        ExpectExactOverlaps();
    }
    for (auto& item : m_items)
        if (item->m_filed)
            Unfile(*item);
    EXPECT_TRUE(m_index.Empty());
}
} // namespace
