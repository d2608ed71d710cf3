#ifndef TOOLS_CINFOTABLE_H
#define TOOLS_CINFOTABLE_H

#include <iosfwd>
#include <string>

// The varoSvcInfo response as a table for people: the registered addresses
// with their register options, then the alias dispatchers.
class CInfoTable
{
public:
    // Throws CVaroFailure (VARO_EXIT_ADMIN) when `responseText` is not a
    // varoSvcInfo document.
    static void Write(std::ostream& out, const std::string& responseText);
};

#endif
