/*
 * Makes numbered payloads that carry their own checksum, and tallies how they arrive. A sender
 * calls Make; at the receiver CSoakTally::Note hands the arrival to Read and books it as
 * corrupted, duplicated or distinct, so those three counts add up to the received one. Text and
 * Parse carry the counts as a line of text, and Since gets one phase's figures from two snapshots.
 * Make and Read must agree on the layout to the byte.
 */
#include "CSoakPayload.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace
{
// Far above any run, low enough that a sound but absurd sequence number
// cannot make the tally allocate without bound.
const std::uint64_t s_sequenceLimit = std::uint64_t(1) << 34;

std::uint64_t Checksum(const char* data, std::size_t length)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::size_t i = 0; i < length; ++i)
    {
        // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which
        // would give another hash.
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::string Hex(std::uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

bool Number(const std::string& text, std::uint64_t& value)
{
    // Refuses the signs and blanks that strtoull would accept. Twenty digits can still exceed 64
    // bits; strtoull then gives the largest value, which Read's limit turns down.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}
} // namespace

std::string CSoakPayload::Make(const std::string& sender, std::uint64_t sequence, std::size_t size)
{
    std::string payload = sender + ":" + std::to_string(sequence) + ":";
    // What the size must cover besides filler: the fields so far, a colon and 16 hex digits.
    // Sender "a", sequence 5 and size 30 give 4 + 17 = 21 fixed bytes and 9 of filler, starting at
    // 'f'.
    const std::size_t fixed = payload.size() + 1 + 16;
    const std::size_t filler = size > fixed ? size - fixed : 0;
    for (std::size_t i = 0; i < filler; ++i)
        payload += static_cast<char>('a' + (sequence + i) % 26);
    payload += ":" + Hex(Checksum(payload.data(), payload.size()));
    return payload;
}

bool CSoakPayload::Read(const std::string& payload, std::string& sender, std::uint64_t& sequence)
{
    // The checksum holds no colon, so the last colon ends the hashed part.
    const std::size_t last = payload.rfind(':');
    if (last == std::string::npos || payload.size() - last - 1 != 16 ||
        Hex(Checksum(payload.data(), last)) != payload.substr(last + 1))
        return false;
    const std::size_t first = payload.find(':');
    // At least three colons are needed: with two, the second is also the last and there is no
    // filler field.
    const std::size_t second = payload.find(':', first + 1);
    if (second == std::string::npos || second >= last)
        return false;
    sender = payload.substr(0, first);
    return Number(payload.substr(first + 1, second - first - 1), sequence) && sequence < s_sequenceLimit;
}

CSoakCounts CSoakCounts::Since(const CSoakCounts& before) const
{
    CSoakCounts since;
    since.m_received = m_received - before.m_received;
    since.m_distinct = m_distinct - before.m_distinct;
    since.m_duplicated = m_duplicated - before.m_duplicated;
    since.m_corrupted = m_corrupted - before.m_corrupted;
    return since;
}

std::string CSoakCounts::Text() const
{
    return "received=" + std::to_string(m_received) + " distinct=" + std::to_string(m_distinct) +
           " duplicated=" + std::to_string(m_duplicated) + " corrupted=" + std::to_string(m_corrupted);
}

bool CSoakCounts::Parse(const std::string& text, CSoakCounts& counts)
{
    // Parsed into a local copy, so that a failure leaves the caller's counts untouched.
    std::istringstream in(text);
    CSoakCounts read;
    std::pair<const char*, std::uint64_t*> fields[] = {{"received=", &read.m_received},
                                                       {"distinct=", &read.m_distinct},
                                                       {"duplicated=", &read.m_duplicated},
                                                       {"corrupted=", &read.m_corrupted}};
    for (auto& field : fields)
    {
        std::string word;
        const std::string name = field.first;
        if (!(in >> word) || word.compare(0, name.size(), name) != 0 || !Number(word.substr(name.size()), *field.second))
            return false;
    }
    std::string rest;
    if (in >> rest)
        return false;
    counts = read;
    return true;
}

void CSoakTally::Note(const std::string& payload)
{
    ++m_counts.m_received;
    std::string sender;
    std::uint64_t sequence = 0;
    if (!CSoakPayload::Read(payload, sender, sequence))
    {
        ++m_counts.m_corrupted;
        if (m_corruptedSamples.size() < 3)
            m_corruptedSamples.push_back(payload.substr(0, 200));
        return;
    }
    std::vector<bool>& seen = m_seen[sender];
    // Growing to at least double keeps rising sequence numbers from resizing at each arrival: from
    // 100 entries, sequence 100 gives 200 and sequence 500 gives 501.
    if (seen.size() <= sequence)
        seen.resize(std::max<std::size_t>(static_cast<std::size_t>(sequence) + 1, seen.size() * 2), false);
    if (seen[sequence])
        ++m_counts.m_duplicated;
    else
    {
        seen[sequence] = true;
        ++m_counts.m_distinct;
    }
}

bool CSoakTally::Seen(const std::string& sender, std::uint64_t sequence) const
{
    const auto it = m_seen.find(sender);
    return it != m_seen.end() && sequence < it->second.size() && it->second[sequence];
}
