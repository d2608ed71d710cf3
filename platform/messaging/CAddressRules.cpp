#include "messaging/CAddressRules.h"

#include "CNXException.h"
#include "KVLocation.h"
#include "KVShortText.h"
#include "messaging/VaroTypes.h"

#include <cstdlib>
#include <cstring>

namespace
{
bool IsForbiddenCharacter(unsigned char c) noexcept
{
    if (c <= 0x20 || c == 0x7f)
        return true; // control characters and the blank
    switch (c)
    {
    case '<':
    case '&':
    case '"':
    case '\'':
        return true;
    default:
        return false; // '>' is judged by token: only a whole final token may be one
    }
}

// Calls `visit(token, isLast)` for every '.'-separated token; stops early
// when it returns false.
template <class Visit>
bool ForEachToken(std::string_view text, Visit visit) noexcept
{
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t dot = text.find('.', start);
        const bool last = dot == std::string_view::npos;
        const std::string_view token = text.substr(start, last ? std::string_view::npos : dot - start);
        if (!visit(token, last))
            return false;
        if (last)
            return true;
        start = dot + 1;
    }
}

// The address as it may appear in a message: control bytes escaped so a
// refusal cannot break the line it is traced on.
std::string Printable(const std::string& address)
{
    static const char s_hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(address.size());
    for (const char ch : address)
    {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f)
        {
            shown += "\\x";
            shown += s_hex[c >> 4];
            shown += s_hex[c & 0xf];
        }
        else
            shown += ch;
    }
    return shown;
}

void Refuse(const char* context, const std::string& address, const char* use, const char* reason)
{
    throw CNXException(context, VARO_ERR_ADDRESS,
                       "address \"" + Printable(address) + "\" refused for " + use + ": " + reason);
}

// What a byte is to a concrete address: ordinary, refused (the forbidden
// ones, and '>': a whole final '>' token is a wildcard, anywhere else it is
// malformed), or the token separator.
enum EByteClass : unsigned char
{
    BYTE_ORDINARY = 0,
    BYTE_REFUSED = 1,
    BYTE_DOT = 2
};

struct CConcreteClasses
{
    unsigned char m_class[256] = {};
    CConcreteClasses() noexcept
    {
        for (int c = 0; c < 256; ++c)
            m_class[c] = c == '.' ? BYTE_DOT
                         : (c == '>' || IsForbiddenCharacter(static_cast<unsigned char>(c))) ? BYTE_REFUSED
                                                                                               : BYTE_ORDINARY;
    }
};
const CConcreteClasses s_concreteClasses;

// A token of a concrete address: not empty and not the '*' wildcard.
inline bool IsConcreteToken(const unsigned char* begin, const unsigned char* end) noexcept
{
    return end != begin && !(end - begin == 1 && *begin == '*');
}

// Well formed and without a wildcard token, in one pass over the text:
// every send asks this, so it must cost little more than a scan, with one
// table look-up and one well-predicted branch per ordinary byte.
bool IsConcrete(std::string_view address) noexcept
{
    const auto* at = reinterpret_cast<const unsigned char*>(address.data());
    const auto* const end = at + address.size();
    const unsigned char* tokenStart = at;
    for (; at != end; ++at)
    {
        const unsigned char kind = s_concreteClasses.m_class[*at];
        if (kind == BYTE_ORDINARY)
            continue;
        if (kind == BYTE_REFUSED || !IsConcreteToken(tokenStart, at))
            return false;
        tokenStart = at + 1;
    }
    return IsConcreteToken(tokenStart, end);
}

void Check(const char* context, const std::string& address, const char* use, bool patternAllowed)
{
    if (!CAddressRules::IsWellFormed(address))
        Refuse(context, address, use,
               "an address is one or more non-empty tokens separated by '.', without white space, control "
               "characters or any of < > & \" '");
    if (!patternAllowed && CAddressRules::IsPattern(address))
        Refuse(context, address, use, "a wildcard ('*' token or final '>' token) needs a concrete address here");
}
} // namespace

bool CAddressRules::IsWellFormed(std::string_view address) noexcept
{
    if (address.empty())
        return false;
    return ForEachToken(address, [](std::string_view token, bool last) {
        if (token.empty())
            return false;
        if (token == ">")
            return last;
        for (const char c : token)
            if (IsForbiddenCharacter(static_cast<unsigned char>(c)) || c == '>')
                return false;
        return true;
    });
}

bool CAddressRules::IsPattern(std::string_view address) noexcept
{
    // ForEachToken returns false when the visitor stops at a wildcard.
    return !ForEachToken(address, [](std::string_view token, bool last) {
        return !(token == "*" || (last && token == ">"));
    });
}

bool CAddressRules::IsAcceptable(std::string_view address, bool patternAllowed) noexcept
{
    return IsWellFormed(address) && (patternAllowed || !IsPattern(address));
}

namespace
{
// The last address this thread found concrete: a sender mostly sends to the
// same few addresses, and comparing costs less than classifying every byte.
// Trivial, without member initialisers, so that the thread-local is zeroed
// like any static and costs no initialisation check (a single initialiser
// would make the compiler guard every access with a call); in the initial
// TLS block, so that reaching it costs no call either.
struct CLastConcrete
{
    static constexpr std::size_t s_capacity = 62;
    unsigned char m_size; // 0: nothing remembered (an empty address is never concrete)
    char m_text[s_capacity];
};
thread_local CLastConcrete t_lastConcrete __attribute__((tls_model("initial-exec")));

// Apart from the comparison with the remembered address, so that a send to
// the address of the send before pays for no more than that comparison.
__attribute__((noinline)) void CheckAndRemember(const std::string& address, const char* use)
{
    if (!IsConcrete(address))
        Check(KV_LOCATION("CAddressRules::CheckConcrete"), address, use, false);
    CLastConcrete& last = t_lastConcrete;
    if (address.size() <= CLastConcrete::s_capacity)
    {
        std::memcpy(last.m_text, address.data(), address.size());
        last.m_size = static_cast<unsigned char>(address.size());
    }
}
} // namespace

void CAddressRules::CheckConcrete(const std::string& address, const char* use)
{
    // Nothing remembered (size 0) must not pass an empty address, which is
    // never concrete.
    const CLastConcrete& last = t_lastConcrete;
    if (address.empty() || address.size() != last.m_size || !KVShortText::Equal(address.data(), last.m_text, address.size()))
        CheckAndRemember(address, use);
}

void CAddressRules::CheckPattern(const std::string& address, const char* use)
{
    Check(KV_LOCATION("CAddressRules::CheckPattern"), address, use, true);
}

void CAddressRules::CheckRegistration(const std::string& name, unsigned long option)
{
    switch (option)
    {
    case VARO_REG_SUBSCRIBED:
    case VARO_REG_SHARED:
    case VARO_REG_LOCAL:
        Check(KV_LOCATION("CAddressRules::CheckRegistration"), name, "Register", true);
        return;
    case VARO_REG_UNIQUE:
    case VARO_REG_UNIQUE_STANDBY:
    case VARO_REG_PEER:
        Check(KV_LOCATION("CAddressRules::CheckRegistration"), name, "Register", false);
        return;
    default:
        throw CNXException(KV_LOCATION("CAddressRules::CheckRegistration"), VARO_ERR_OPTION,
                           "register option " + std::to_string(option) + " for address \"" + Printable(name) +
                               "\" is not one of SHARED (4), UNIQUE (8), SUBSCRIBED (16), PEER (18), LOCAL (64), "
                               "UNIQUE with STANDBY (264)");
    }
}

void CAddressRules::CompletePeerName(const std::string& name, const std::string& clientName, std::string& fullName)
{
    static const char s_peerPrefix[] = "_PEER.";
    if (name.compare(0, sizeof s_peerPrefix - 1, s_peerPrefix) == 0)
    {
        fullName = name;
        return;
    }
    const char* site = std::getenv("SITE_NAME");
    std::string full = s_peerPrefix;
    full += (site && *site) ? site : "local";
    full += '.';
    full += clientName;
    full += '.';
    full += name; // built aside, since `name` may be `fullName`
    fullName.swap(full);
}

namespace
{
enum class EStep
{
    Match,
    NoMatch,
    Next
};

// Walks two addresses token by token: `step` decides on each pair of
// tokens, given whether each is the final one, or lets the walk go on; two
// addresses that end at different tokens do not match.
template <class Step>
bool WalkTokens(std::string_view first, std::string_view second, Step step) noexcept
{
    std::size_t a = 0;
    std::size_t b = 0;
    for (;;)
    {
        const std::size_t aDot = first.find('.', a);
        const std::size_t bDot = second.find('.', b);
        const bool aFinal = aDot == std::string_view::npos;
        const bool bFinal = bDot == std::string_view::npos;
        const EStep decided = step(first.substr(a, aFinal ? aDot : aDot - a), aFinal,
                                   second.substr(b, bFinal ? bDot : bDot - b), bFinal);
        if (decided != EStep::Next)
            return decided == EStep::Match;
        if (aFinal || bFinal)
            return aFinal == bFinal;
        a = aDot + 1;
        b = bDot + 1;
    }
}

bool IsFinalWildcard(std::string_view token, bool final) { return final && token == ">"; }
} // namespace

bool CAddressRules::Matches(std::string_view pattern, std::string_view subject) noexcept
{
    return WalkTokens(pattern, subject, [](std::string_view p, bool pFinal, std::string_view s, bool) {
        if (IsFinalWildcard(p, pFinal))
            return EStep::Match; // the subject still has at least one token here
        return p == "*" || p == s ? EStep::Next : EStep::NoMatch;
    });
}

bool CAddressRules::Overlap(std::string_view first, std::string_view second) noexcept
{
    return WalkTokens(first, second, [](std::string_view a, bool aFinal, std::string_view b, bool bFinal) {
        // Both have a token here, which is all a final ">" asks for.
        if (IsFinalWildcard(a, aFinal) || IsFinalWildcard(b, bFinal))
            return EStep::Match;
        return a == "*" || b == "*" || a == b ? EStep::Next : EStep::NoMatch;
    });
}

bool CAddressRules::NameCompareAsClient(const std::string& first, const std::string& second,
                                        const std::string& clientName)
{
    if (NameCompare(first, second))
        return true;
    std::string fullFirst;
    std::string fullSecond;
    CompletePeerName(first, clientName, fullFirst);
    CompletePeerName(second, clientName, fullSecond);
    return NameCompare(fullFirst, fullSecond);
}

bool CAddressRules::NameCompare(std::string_view first, std::string_view second) noexcept
{
    if (first == second)
        return true;
    return (IsPattern(first) && Matches(first, second)) || (IsPattern(second) && Matches(second, first));
}
