#ifndef MESSAGING_CSUBJECTINDEX_H
#define MESSAGING_CSUBJECTINDEX_H

#include "messaging/CAddressRules.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

// Items filed by the bus address they hold (a plain address or a pattern),
// so that the items an address can overlap are found without a walk over
// all of them: plain addresses by their whole text, patterns by their first
// token. What ForEachCandidate yields is a superset of the items that
// CAddressRules::Overlap pairs with the address; the caller checks each.
//
// An item's address is held as a view: the text must stay in place for as
// long as the item is filed. Not thread-safe; the owner locks.
template <class T>
class CSubjectIndex
{
public:
    void Add(std::string_view subject, T* item)
    {
        if (CAddressRules::IsPattern(subject))
        {
            m_patterns[FirstToken(subject)].push_back({subject, item});
            return;
        }
        m_plain[subject].push_back({subject, item});
        try
        {
            m_plainByToken[FirstToken(subject)].push_back({subject, item});
        }
        catch (...)
        {
            Take(m_plain, subject, item, &Whole);
            throw;
        }
    }

    // Nothing when the item is not filed under `subject`.
    void Remove(std::string_view subject, const T* item)
    {
        if (CAddressRules::IsPattern(subject))
        {
            Take(m_patterns, FirstToken(subject), item, &FirstToken);
            return;
        }
        Take(m_plain, subject, item, &Whole);
        Take(m_plainByToken, FirstToken(subject), item, &FirstToken);
    }

    // Calls visit(T*) once for each filed item whose address may overlap
    // `subject`: a plain address meets the same address and the patterns
    // that start with its first token, "*" or ">"; a pattern that starts
    // with a literal token meets the plain addresses and patterns that start
    // with it and the patterns that start with a wildcard; a pattern that
    // starts with a wildcard meets every item.
    template <class Visit>
    void ForEachCandidate(std::string_view subject, Visit visit) const
    {
        const std::string_view first = FirstToken(subject);
        const bool pattern = CAddressRules::IsPattern(subject);
        if (pattern && (first == "*" || subject == ">"))
        {
            for (const auto& bucket : m_plain)
                VisitAll(bucket.second, visit);
            for (const auto& bucket : m_patterns)
                VisitAll(bucket.second, visit);
            return;
        }
        VisitBucket(pattern ? m_plainByToken : m_plain, pattern ? first : subject, visit);
        // A literal first token may itself be written "*" or ">" only where
        // it is not a wildcard; each bucket is visited once all the same.
        VisitBucket(m_patterns, first, visit);
        if (first != "*")
            VisitBucket(m_patterns, "*", visit);
        if (first != ">")
            VisitBucket(m_patterns, ">", visit);
    }

    bool Empty() const { return m_plain.empty() && m_patterns.empty(); }

private:
    struct CFiled
    {
        std::string_view m_subject;
        T* m_item;
    };
    // A bucket's key views the text of one of the items in it.
    using CBuckets = std::unordered_map<std::string_view, std::vector<CFiled>>;

    static std::string_view FirstToken(std::string_view subject) { return subject.substr(0, subject.find('.')); }
    static std::string_view Whole(std::string_view subject) { return subject; }

    // `keyOf` makes a bucket's key of an item's address.
    static void Take(CBuckets& buckets, std::string_view key, const T* item, std::string_view (*keyOf)(std::string_view))
    {
        const auto found = buckets.find(key);
        if (found == buckets.end())
            return;
        auto& items = found->second;
        items.erase(std::remove_if(items.begin(), items.end(), [item](const CFiled& filed) { return filed.m_item == item; }),
                    items.end());
        if (items.empty())
        {
            buckets.erase(found);
            return;
        }
        // The item that went may have lent the key its text: the key now
        // views that of an item still filed. Putting back the node just
        // taken out neither allocates nor rehashes.
        auto node = buckets.extract(found);
        node.key() = keyOf(node.mapped().front().m_subject);
        buckets.insert(std::move(node));
    }

    template <class Visit>
    static void VisitBucket(const CBuckets& buckets, std::string_view key, Visit& visit)
    {
        const auto found = buckets.find(key);
        if (found != buckets.end())
            VisitAll(found->second, visit);
    }

    template <class Visit>
    static void VisitAll(const std::vector<CFiled>& items, Visit& visit)
    {
        for (const CFiled& filed : items)
            visit(filed.m_item);
    }

    CBuckets m_plain;        // plain addresses by their text
    CBuckets m_plainByToken; // the same, by their first token, for patterns to meet
    CBuckets m_patterns;     // patterns by their first token ("*" and ">" included)
};

#endif
