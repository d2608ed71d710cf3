#pragma once

#include <istream>
#include <string>
#include <vector>

// Reads a svc.conf the way the host needs it: which services it should leave
// in the service repository. ACE may report a syntax error and still return
// success from open, so the host compares this list with the repository.
// Only `dynamic`, `static` and `remove` directives at the outer level count;
// the modules inside a `stream { ... }` body are not repository entries.
class CSvcConfScan
{
public:
    struct CEntry
    {
        std::string m_name;
        int m_line = 0;  // line of the directive that named it, from 1
    };

    // The services named by the file, in the order they are first named,
    // without those a later `remove` takes out again.
    static std::vector<CEntry> Expected(std::istream& in);
};
