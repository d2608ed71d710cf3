#ifndef MESSAGING_CSUBJECTINDEX_H
#define MESSAGING_CSUBJECTINDEX_H

#include "messaging/CAddressRules.h"

#include <cstddef>
#include <functional>
#include <string_view>
#include <unordered_map>

// Items filed by the bus address they hold (a plain address or a pattern),
// so that the items an address can overlap are found without a walk over
// all of them: plain addresses by the hash of their text, patterns by the
// hash of their first token. What ForEachCandidate yields is a superset of
// the items that CAddressRules::Overlap pairs with the address, each once;
// the caller checks each. A pattern meets every plain address: patterns are
// few, plain addresses many, and an index of those by first token as well
// would cost each of them as much again.
//
// Only hashes are kept, with each item's value (a pointer, or a place in
// the owner's list): an item's address may change place or go. Not
// thread-safe; the owner locks.
template <class V>
class CSubjectIndex
{
public:
    void Add(std::string_view subject, V item)
    {
        if (CAddressRules::IsPattern(subject))
            m_patterns.emplace(Hash(FirstToken(subject)), item);
        else
            m_plain.emplace(Hash(subject), item);
    }

    // Nothing when the item is not filed under `subject`.
    void Remove(std::string_view subject, const V& item)
    {
        const bool pattern = CAddressRules::IsPattern(subject);
        auto& filed = pattern ? m_patterns : m_plain;
        const auto range = filed.equal_range(Hash(pattern ? FirstToken(subject) : subject));
        for (auto at = range.first; at != range.second; ++at)
            if (at->second == item)
            {
                filed.erase(at);
                return;
            }
    }

    // Calls visit(V) once for each filed item whose address may overlap
    // `subject`: a plain address meets the plain addresses of its hash and
    // the patterns that start with its first token, "*" or ">"; a pattern
    // meets every plain address, and the patterns that start with its first
    // token or a wildcard, or all of them when it starts with a wildcard.
    template <class Visit>
    void ForEachCandidate(std::string_view subject, Visit visit) const
    {
        const std::string_view first = FirstToken(subject);
        if (!CAddressRules::IsPattern(subject))
            VisitRange(m_plain, Hash(subject), visit);
        else
        {
            for (const auto& filed : m_plain)
                visit(filed.second);
            if (first == "*" || subject == ">")
            {
                for (const auto& filed : m_patterns)
                    visit(filed.second);
                return;
            }
        }
        // Tokens of one hash share a range: each range is visited once.
        const std::size_t hashes[] = {Hash(first), Hash("*"), Hash(">")};
        for (std::size_t n = 0; n < 3; ++n)
            if ((n < 1 || hashes[n] != hashes[0]) && (n < 2 || hashes[n] != hashes[1]))
                VisitRange(m_patterns, hashes[n], visit);
    }

    bool Empty() const { return m_plain.empty() && m_patterns.empty(); }

    // Lets `change(V&)` change every item's value, for an owner whose items
    // are places that move.
    template <class Change>
    void ForEachItem(Change change)
    {
        for (auto* filed : {&m_plain, &m_patterns})
            for (auto& item : *filed)
                change(item.second);
    }

private:
    using CFiled = std::unordered_multimap<std::size_t, V>;

    static std::string_view FirstToken(std::string_view subject) { return subject.substr(0, subject.find('.')); }
    static std::size_t Hash(std::string_view text) { return std::hash<std::string_view>()(text); }

    template <class Visit>
    static void VisitRange(const CFiled& filed, std::size_t hash, Visit& visit)
    {
        const auto range = filed.equal_range(hash);
        for (auto at = range.first; at != range.second; ++at)
            visit(at->second);
    }

    CFiled m_plain;    // plain addresses by the hash of their text
    CFiled m_patterns; // patterns by the hash of their first token ("*" and ">" included)
};

#endif
