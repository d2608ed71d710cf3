#ifndef VAROSVC2_CADDRESSPAGE_H
#define VAROSVC2_CADDRESSPAGE_H

#include <cstddef>
#include <string>

class CNXXMLDocument2;
class CNXXMLElement2;

// The slice of the addresses a "varoSvcInfo" or "varoSvcStats" request asks
// for: those matching its Pattern (the bus's wildcards), from the First-th
// of them (0-based), at most Count. Each is an attribute of the request's
// root or a child element of that name. A request with none of them asks
// for every address, and its answer stays as it always was.
class CAddressPage
{
public:
    // Every address, unmarked.
    CAddressPage() = default;
    // Throws CNXException (code 1000) naming the parameter when First or
    // Count is not a whole number.
    explicit CAddressPage(const CNXXMLDocument2& request);

    bool IsPaged() const { return m_paged; }
    // Called once per address in the answer's order: whether it goes into
    // the answer.
    bool Take(const std::string& address);
    // Marks the answer's address list with the slice it holds: Total (the
    // addresses matching the pattern), First and Count (those it holds).
    // Nothing on an unpaged request.
    void Mark(CNXXMLElement2& addresses) const;

private:
    bool m_paged = false;
    std::string m_pattern;
    std::size_t m_first = 0;
    std::size_t m_count = static_cast<std::size_t>(-1);
    std::size_t m_matching = 0;
    std::size_t m_taken = 0;
};

#endif
