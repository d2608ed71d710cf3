#ifndef TOOLS_CADMINPAGES_H
#define TOOLS_CADMINPAGES_H

#include "xml/CNXXMLDocument2.h"

#include <cstddef>
#include <string>

class CNXMessage;

// The address list of a varoSvcInfo or varoSvcStats answer read page by
// page: each request asks for Count addresses from the First-th of those
// matching Pattern, and each answer's list says which slice it holds
// (Total, First, Count). The pages are joined into one answer of the same
// form, which CInfoTable and CStatsTable show as they show any answer.
//
// Every page costs the host a look at all its addresses, so pages are as
// large as fits well inside the bus's limit: after each page the next is
// sized from the bytes an address took, to about `pageBytes`; a page the
// gateway found too large is asked again at half, and no later page grows
// past that.
class CAdminPages
{
public:
    // `root`: "varoSvcInfo" or "varoSvcStats"; `firstPage` addresses in the
    // first request.
    CAdminPages(std::string root, std::string pattern, std::size_t firstPage = 1000,
                std::size_t pageBytes = 512 * 1024);

    // The request of the page from `first`, at most `count` addresses.
    std::string Request(std::size_t first, std::size_t count) const;
    // Takes the answer of the page asked for from Next; throws CVaroFailure
    // (VARO_EXIT_ADMIN) when it is not the answer asked for.
    void Add(const std::string& responseText, const std::string& command);
    // Whether another page is to be asked for, and from where.
    bool Done() const { return m_done; }
    std::size_t Next() const { return m_next; }
    std::size_t PageSize() const { return m_pageSize; }
    // The page asked for was too large to send: false when it held a single
    // address, else the page size is halved for good.
    bool Shrink();
    // All the pages taken, as one answer.
    std::string Joined() const { return m_joined.ToString(); }

    // A reply of the admin gateway saying the answer was too large to
    // send: a smaller page may go.
    static bool IsTooLarge(const CNXMessage& reply);

private:
    std::string m_root;
    std::string m_pattern;
    std::size_t m_pageSize;
    std::size_t m_pageBytes;
    std::size_t m_ceiling;
    CNXXMLDocument2 m_joined;
    bool m_started = false;
    bool m_done = false;
    std::size_t m_next = 0;
};

#endif
