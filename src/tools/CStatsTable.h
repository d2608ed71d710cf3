#ifndef TOOLS_CSTATSTABLE_H
#define TOOLS_CSTATSTABLE_H

#include <iosfwd>
#include <string>

// The varoSvcStats response: the host, the service's totals, its bus
// client, then one row per registered address.
class CStatsTable
{
public:
    // Throws CVaroFailure (VARO_EXIT_ADMIN) when `responseText` is not a
    // varoSvcStats document.
    static void Write(std::ostream& out, const std::string& responseText);
    // The same for programs, one line: {"host":{..},"service":{..},
    // "bus":{..},"addresses":[{..}]}, figures as numbers, names in
    // snake case.
    static void WriteJson(std::ostream& out, const std::string& responseText);
};

#endif
