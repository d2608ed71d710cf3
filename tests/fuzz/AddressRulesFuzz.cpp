// The address rules against a plain token-by-token statement of them: every
// address a component or a configuration names passes through them, and a
// send trusts their verdict (a wrong "concrete" lets a wildcard onto the bus,
// a wrong match delivers to the wrong handler).
#include "FuzzRequire.h"

#include "CNXException.h"
#include "messaging/CAddressRules.h"
#include "messaging/VaroTypes.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
const char* const s_target = "address rules";

// There is at least one token, even for an empty address, so callers may use back() freely. Empty
// tokens are kept: "a..b" gives "a", "" and "b", which is how a doubled dot is noticed.
std::vector<std::string> Tokens(const std::string& address)
{
    std::vector<std::string> tokens(1);
    for (const char c : address)
    {
        if (c == '.')
            tokens.emplace_back();
        else
            tokens.back() += c;
    }
    return tokens;
}

// Takes an unsigned byte, so that values from 0x80 up are not negative and hence below 0x20. The
// asterisk is not listed: "a*" is an ordinary token.
bool ForbiddenInToken(unsigned char c)
{
    return c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&' || c == '"' || c == '\'';
}

bool ReferenceWellFormed(const std::string& address)
{
    if (address.empty())
        return false;
    const std::vector<std::string> tokens = Tokens(address);
    for (std::size_t i = 0; i < tokens.size(); ++i)
    {
        const std::string& token = tokens[i];
        if (token.empty())
            return false;
        // A token that is just ">" is accepted only in last place, and skips the byte check, which
        // would refuse it. "a.>" passes, "a.>.b" and "a.b>" do not.
        if (token == ">")
        {
            if (i + 1 != tokens.size())
                return false;
            continue;
        }
        for (const char c : token)
            if (ForbiddenInToken(static_cast<unsigned char>(c)))
                return false;
    }
    return true;
}

// A wildcard counts only as a whole token, so "a*" is no pattern. The address need not be well
// formed.
bool ReferencePattern(const std::string& address)
{
    const std::vector<std::string> tokens = Tokens(address);
    for (const std::string& token : tokens)
        if (token == "*")
            return true;
    return tokens.back() == ">";
}

// Meant for well-formed arguments. A closing ">" stands for one or more tokens: "a.>" matches
// "a.b.c", since 3 > 1, but not "a", since 1 > 1 fails. Without it the token counts must agree, so
// "a.*" does not match "a.b.c".
bool ReferenceMatches(const std::string& pattern, const std::string& subject)
{
    const std::vector<std::string> p = Tokens(pattern);
    const std::vector<std::string> s = Tokens(subject);
    for (std::size_t i = 0; i < p.size(); ++i)
    {
        if (p[i] == ">" && i + 1 == p.size())
            return s.size() > i;
        if (i >= s.size() || (p[i] != "*" && p[i] != s[i]))
            return false;
    }
    return p.size() == s.size();
}

// Runs `check` and answers whether it refused; a refusal must carry the
// address code and a text that cannot break the trace line it goes on.
template <class Check>
bool Refused(Check check, unsigned long code)
{
    // Only CNXException counts as a refusal. An exception of another type is not caught here and
    // ends the run as a finding.
    try
    {
        check();
        return false;
    }
    catch (const CNXException& error)
    {
        FuzzRequire(error.GetErrorCode() == code, s_target, "a refusal carries the code of its kind");
        for (const char c : error.GetErrorMessage())
            FuzzRequire(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, s_target,
                        "a refusal's text holds no control byte");
        return true;
    }
}

// Compares each single-address rule with its reference. The two verdicts are worked out once, and
// every expectation below is a combination of them.
void CheckOne(const std::string& address)
{
    const bool wellFormed = ReferenceWellFormed(address);
    const bool pattern = ReferencePattern(address);
    FuzzRequire(CAddressRules::IsWellFormed(address) == wellFormed, s_target, "IsWellFormed");
    FuzzRequire(CAddressRules::IsPattern(address) == pattern, s_target, "IsPattern");
    FuzzRequire(CAddressRules::IsAcceptable(address, true) == wellFormed, s_target, "IsAcceptable with patterns");
    FuzzRequire(CAddressRules::IsAcceptable(address, false) == (wellFormed && !pattern), s_target,
                "IsAcceptable without patterns");
    // Twice: the second call is answered by the remembered last address.
    for (int round = 0; round < 2; ++round)
        FuzzRequire(Refused([&] { CAddressRules::CheckConcrete(address, "fuzz"); }, VARO_ERR_ADDRESS) ==
                        !(wellFormed && !pattern),
                    s_target, "CheckConcrete refuses exactly what is not a concrete address");
    FuzzRequire(Refused([&] { CAddressRules::CheckPattern(address, "fuzz"); }, VARO_ERR_ADDRESS) == !wellFormed,
                s_target, "CheckPattern refuses exactly what is not well formed");
    // Holds for patterns as well: in "a.*" against itself, the asterisk matches the asterisk.
    if (wellFormed)
        FuzzRequire(CAddressRules::Matches(address, address), s_target, "a well-formed address matches itself");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The option, then the first address, then the rest as the second. Changing this order or the
    // limit would give saved inputs another meaning.
    FuzzedDataProvider input(data, size);
    // The last two values are no register options and exercise the refusal of an unknown one.
    const unsigned long options[] = {VARO_REG_SHARED, VARO_REG_UNIQUE, VARO_REG_SUBSCRIBED, VARO_REG_PEER,
                                     VARO_REG_LOCAL, 0, 0x20};
    const unsigned long option = input.PickValueInArray(options);
    const std::string first = input.ConsumeRandomLengthString(8192);
    const std::string second = input.ConsumeRemainingBytesAsString();

    CheckOne(first);
    CheckOne(second);
    // Alternating, so that the remembered address of the other one is in place.
    CheckOne(first);

    const bool firstWellFormed = ReferenceWellFormed(first);
    const bool secondWellFormed = ReferenceWellFormed(second);
    if (firstWellFormed && secondWellFormed)
    {
        // Matches is checked in both directions, because its arguments have different roles and
        // either address may be the pattern.
        FuzzRequire(CAddressRules::Matches(first, second) == ReferenceMatches(first, second), s_target, "Matches");
        FuzzRequire(CAddressRules::Matches(second, first) == ReferenceMatches(second, first), s_target, "Matches");
        // Equal, or one is a pattern that matches the other. "a.*" and "*.b" are not equal under
        // this rule: "a" differs from "*" one way, and "b" from "*" the other.
        const bool expected = first == second || (ReferencePattern(first) && ReferenceMatches(first, second)) ||
                              (ReferencePattern(second) && ReferenceMatches(second, first));
        FuzzRequire(CAddressRules::NameCompare(first, second) == expected, s_target, "NameCompare");
    }
    // Stands outside the condition above, so symmetry is required of malformed addresses too.
    FuzzRequire(CAddressRules::NameCompare(first, second) == CAddressRules::NameCompare(second, first), s_target,
                "NameCompare is symmetric");

    const bool known = option != 0 && option != 0x20;
    const bool patternAllowed = option == VARO_REG_SHARED || option == VARO_REG_SUBSCRIBED || option == VARO_REG_LOCAL;
    // An unknown option must give the option code even if the address is bad as well, so the
    // option has to be judged first.
    const bool refused = Refused([&] { CAddressRules::CheckRegistration(first, option); },
                                 known ? VARO_ERR_ADDRESS : VARO_ERR_OPTION);
    // With a known option, "a.*" is accepted for SHARED but refused for UNIQUE, which takes no
    // patterns.
    FuzzRequire(refused == (!known || !firstWellFormed || (!patternAllowed && ReferencePattern(first))), s_target,
                "CheckRegistration");

    // The peer name is built aside, so `name` and `fullName` may be one object.
    std::string full;
    CAddressRules::CompletePeerName(first, second, full);
    // Uses one string as both input and output, and must reach the same result as the separate
    // `full`.
    std::string same = first;
    CAddressRules::CompletePeerName(same, second, same);
    FuzzRequire(same == full, s_target, "CompletePeerName into its own argument");
    // rfind with position 0 can match only at the start, which makes it a prefix test. Otherwise
    // "x" with "h" becomes "_PEER.fuzzsite.h.x".
    if (first.rfind("_PEER.", 0) == 0)
        FuzzRequire(full == first, s_target, "a full peer name is kept");
    else
        FuzzRequire(full == "_PEER.fuzzsite." + second + "." + first, s_target, "CompletePeerName");
    return 0;
}

// libFuzzer calls this once before the first input, so the site name that the peer check expects
// is already set.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ::setenv("SITE_NAME", "fuzzsite", 1);
    return 0;
}
