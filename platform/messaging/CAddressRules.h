#ifndef MESSAGING_CADDRESSRULES_H
#define MESSAGING_CADDRESSRULES_H

#include <string>
#include <string_view>

// What the bus can carry as an address, and how patterns match addresses.
// Addresses are tokens separated by '.'; in a pattern the token "*" stands
// for exactly one token and a final token ">" for one or more. Nothing here
// allocates except to build the text of a refusal.
class CAddressRules
{
public:
    // Empty text, white space or control characters, the XML markup
    // characters < > & " ', or an empty token.
    static bool IsWellFormed(std::string_view address) noexcept;
    // True when the address holds a "*" token or a final ">" token.
    static bool IsPattern(std::string_view address) noexcept;
    // Well formed, and a pattern only where `patternAllowed`.
    static bool IsAcceptable(std::string_view address, bool patternAllowed) noexcept;

    // Throw CNXException (code VARO_ERR_ADDRESS) naming the address and
    // the use it was refused for.
    static void CheckConcrete(const std::string& address, const char* use);
    static void CheckPattern(const std::string& address, const char* use);
    // Checks the option value (VARO_ERR_OPTION) and the name for it:
    // SUBSCRIBED, SHARED and LOCAL registrations may use patterns.
    static void CheckRegistration(const std::string& name, unsigned long option);

    // "_PEER.<site>.<clientName>.<name>", site from SITE_NAME ("local" when
    // unset or empty); a name already starting with "_PEER." is kept as it
    // is. `name` and `fullName` may be one object.
    static void CompletePeerName(const std::string& name, const std::string& clientName, std::string& fullName);

    static bool Matches(std::string_view pattern, std::string_view subject) noexcept;
    // True when some address matches both patterns (or addresses).
    static bool Overlap(std::string_view first, std::string_view second) noexcept;
    // Equal texts, or one of them a pattern matching the other.
    static bool NameCompare(std::string_view first, std::string_view second) noexcept;
    // NameCompare as a client of that name sees it on every bus: a peer
    // name given without its prefix matches its full form, so both names
    // are compared again completed as the client's.
    static bool NameCompareAsClient(const std::string& first, const std::string& second,
                                    const std::string& clientName);
};

#endif
