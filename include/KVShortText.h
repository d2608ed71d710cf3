#ifndef KVSHORTTEXT_H
#define KVSHORTTEXT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Equality of short texts (addresses, dispatcher names, keys) on paths run
// for every message: a few word compares inline, where a call to memcmp
// costs about as much as the whole comparison. Words that overlap at the
// end cover a length that is no multiple of theirs.
class KVShortText
{
public:
    static bool Equal(const char* first, const char* second, std::size_t size) noexcept
    {
        if (size > 64)
            return std::memcmp(first, second, size) == 0;
        if (size >= sizeof(std::uint64_t))
        {
            for (std::size_t at = 0; at + sizeof(std::uint64_t) < size; at += sizeof(std::uint64_t))
                if (WordAt<std::uint64_t>(first + at) != WordAt<std::uint64_t>(second + at))
                    return false;
            const std::size_t last = size - sizeof(std::uint64_t);
            return WordAt<std::uint64_t>(first + last) == WordAt<std::uint64_t>(second + last);
        }
        if (size >= sizeof(std::uint32_t))
        {
            const std::size_t last = size - sizeof(std::uint32_t);
            return WordAt<std::uint32_t>(first) == WordAt<std::uint32_t>(second) &&
                   WordAt<std::uint32_t>(first + last) == WordAt<std::uint32_t>(second + last);
        }
        for (; size > 0; --size)
            if (*first++ != *second++)
                return false;
        return true;
    }

    static bool Equal(const std::string& first, const std::string& second) noexcept
    {
        return first.size() == second.size() && Equal(first.data(), second.data(), first.size());
    }

private:
    template <typename TWord>
    static TWord WordAt(const char* text) noexcept
    {
        TWord word;
        std::memcpy(&word, text, sizeof word);
        return word;
    }
};

#endif
