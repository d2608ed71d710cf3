#ifndef EXAMPLES_COUNTER_CSOAKPAYLOAD_H
#define EXAMPLES_COUNTER_CSOAKPAYLOAD_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The payload of a reliability run: "<sender>:<sequence>:<filler>:<checksum>",
// the checksum being the 64-bit FNV-1a hash of everything before its colon in
// 16 hex digits. A payload changed, cut short or run into another fails the
// check; its sender and sequence number tell a repeated one.
class CSoakPayload
{
public:
    // About `size` bytes (never fewer than the fields need); the filler
    // varies with the sequence number, so that neighbours differ.
    static std::string Make(const std::string& sender, std::uint64_t sequence, std::size_t size);
    // False when the payload does not pass the check.
    static bool Read(const std::string& payload, std::string& sender, std::uint64_t& sequence);
};

// What a receiver of soak payloads saw.
struct CSoakCounts
{
    std::uint64_t m_received = 0;   // every arrival
    std::uint64_t m_distinct = 0;   // distinct (sender, sequence) pairs among the sound ones
    std::uint64_t m_duplicated = 0; // sound arrivals seen before
    std::uint64_t m_corrupted = 0;  // arrivals that failed the check

    // What came after `before`, counts of the same receiver.
    CSoakCounts Since(const CSoakCounts& before) const;
    // "received=R distinct=D duplicated=U corrupted=C"
    std::string Text() const;
    // False when `text` is not what Text makes.
    static bool Parse(const std::string& text, CSoakCounts& counts);
};

// Counts arrivals of soak payloads. Not thread-safe: the owner serialises.
class CSoakTally
{
public:
    void Note(const std::string& payload);
    const CSoakCounts& Counts() const { return m_counts; }
    // Whether the sender's sequence number has arrived sound.
    bool Seen(const std::string& sender, std::uint64_t sequence) const;
    // The first few arrivals that failed the check, as they came.
    const std::vector<std::string>& CorruptedSamples() const { return m_corruptedSamples; }

private:
    CSoakCounts m_counts;
    std::vector<std::string> m_corruptedSamples;
    std::map<std::string, std::vector<bool>> m_seen;
};

#endif
