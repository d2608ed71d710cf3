#ifndef TOOLS_CINFOTABLE_H
#define TOOLS_CINFOTABLE_H

#include <iosfwd>
#include <string>

// The varoSvcInfo response: the registered addresses with their register
// options, then the alias dispatchers.
class CInfoTable
{
public:
    // Throws CVaroFailure (VARO_EXIT_ADMIN) when `responseText` is not a
    // varoSvcInfo document.
    static void Write(std::ostream& out, const std::string& responseText);
    // The same for programs, one line:
    // {"addresses":[{"address":..,"regopt":..}],"dispatchers":[..]}
    static void WriteJson(std::ostream& out, const std::string& responseText);
};

#endif
