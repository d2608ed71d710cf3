#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reads a svc.conf the way the host needs it, before ACE sees it: which
// services the file should leave in the service repository, and the faults
// that ACE would not report or would crash on. ACE may report a syntax error
// and still return success from open, so the host compares the list with
// the repository afterwards.
// Only `dynamic`, `static` and `remove` directives at the outer level name
// repository entries; the modules inside a `stream { ... }` body do not.
// Any text at all is accepted: the scan never throws for what it reads.
class CSvcConfScan
{
public:
    struct CEntry
    {
        std::string m_name;
        int m_line = 0;  // line of the directive that named it, from 1
    };

    // The first fault found, worded for the operator.
    struct CFault
    {
        int m_line = 0;           // from 1; 0 when the fault is the file as a whole
        std::string m_directive;  // "dynamic varoSvc2", or empty
        std::string m_fault;      // what is wrong, and what ACE would do with it
        std::string m_mend;       // what to write instead
    };

    struct CResult
    {
        // The services named by the file, in the order they are first
        // named, without those a later `remove` takes out again.
        std::vector<CEntry> m_expected;
        std::optional<CFault> m_fault;
    };

    static CResult Scan(std::string_view text);
};
