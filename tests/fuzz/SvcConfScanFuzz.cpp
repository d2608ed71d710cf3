// The host's svc.conf scan: any text at all, since the host runs it on
// whatever file the operator names before ACE reads it. What it answers
// must be a list the host can compare with ACE's repository, and a fault
// the host can print as its one line of refusal.
#include "FuzzRequire.h"

#include "CSvcConfScan.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace
{
const char* const s_target = "svc.conf scan";

bool OneLine(const std::string& text)
{
    return text.find_first_of("\r\n") == std::string::npos;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    const CSvcConfScan::CResult result = CSvcConfScan::Scan(text);

    if (result.m_fault)
    {
        const CSvcConfScan::CFault& fault = *result.m_fault;
        FuzzRequire(fault.m_line >= 0 && fault.m_line <= lines, s_target, "a fault's line is a line of the file");
        FuzzRequire(!fault.m_fault.empty() && !fault.m_mend.empty(), s_target, "a fault says what is wrong and the mend");
        FuzzRequire(OneLine(fault.m_directive) && OneLine(fault.m_fault) && OneLine(fault.m_mend), s_target,
                    "a fault prints as one line");
        return 0;
    }
    FuzzRequire(!result.m_expected.empty(), s_target, "a file without a fault names a service");
    int previous = 1;
    for (std::size_t i = 0; i < result.m_expected.size(); ++i)
    {
        const CSvcConfScan::CEntry& entry = result.m_expected[i];
        FuzzRequire(!entry.m_name.empty(), s_target, "a service has a name");
        FuzzRequire(entry.m_line >= previous && entry.m_line <= lines, s_target,
                    "services come in the order of their lines, within the file");
        previous = entry.m_line;
        for (std::size_t j = 0; j < i; ++j)
            FuzzRequire(result.m_expected[j].m_name != entry.m_name, s_target, "no service is expected twice");
    }
    return 0;
}
