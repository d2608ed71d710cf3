#ifndef KVLOCATION_H
#define KVLOCATION_H

#include <cstddef>

// Location names: "<file>::<scope text>:<line>", where <file> is what follows
// the last backslash of the compile-time path. Each site's text is computed
// at compile time into static storage of its own, so composing a name costs
// nothing at run time and two threads can never see each other's line.
namespace kvloc
{
// Room for the digits of any int line number and the terminator.
constexpr std::size_t s_lineDigits = 11;

template <std::size_t N>
struct CLocationText
{
    char m_text[N + s_lineDigits] {};
    std::size_t m_start = 0;
    constexpr const char* c_str() const { return m_text + m_start; }
};

// `fixed` is the path, "::", the scope text and ":"; N counts its terminator.
template <std::size_t N>
constexpr CLocationText<N> MakeLocation(const char (&fixed)[N], long line)
{
    CLocationText<N> result;
    std::size_t length = N - 1;
    for (std::size_t i = 0; i < length; ++i)
        result.m_text[i] = fixed[i];
    std::size_t start = length;
    while (start > 0 && fixed[start - 1] != '\\')
        --start;
    result.m_start = start;

    constexpr const char s_digits[] = "0123456789";
    std::size_t at = length;
    if (line < 0)
    {
        result.m_text[at++] = '-';
        line = -line;
    }
    long divisor = 1;
    while (line / divisor >= 10)
        divisor *= 10;
    for (; divisor > 0; divisor /= 10)
        result.m_text[at++] = s_digits[(line / divisor) % 10];
    result.m_text[at] = '\0';
    return result;
}
} // namespace kvloc

// The location name of the site where it is written, as a const char* into
// static storage.
#define KV_LOCATION(scopeText)                                                                    \
    ([]() noexcept -> const char* {                                                               \
        static constexpr auto s_location = ::kvloc::MakeLocation(__FILE__ "::" scopeText ":", __LINE__); \
        return s_location.c_str();                                                                \
    }())

#endif
