/*
 * Decides when a growing count of dropped messages deserves a trace line and writes that line. Due
 * remembers the last traced total and time and hands back the drops since then, which the caller
 * passes on to Write.
 */
#include "messaging/CDropTrace.h"

#include "KVLocation.h"
#include "trace/KVTrace.h"

#include <ostream>

namespace
{
constexpr std::chrono::seconds s_interval {1};
}

bool CDropTrace::Due(std::uint64_t total, bool final, std::uint64_t& sinceLast)
{
    // Without new drops nothing is due, not even when final. A false return leaves sinceLast and
    // the stored state alone, so skipped drops add up: traced 10, total 25 later gives 15.
    if (total <= m_traced)
        return false;
    const auto now = std::chrono::steady_clock::now();
    // The first trace does not wait, since m_last still holds its default value; final skips the
    // interval too.
    if (!final && m_last != std::chrono::steady_clock::time_point {} && now - m_last < s_interval)
        return false;
    sinceLast = total - m_traced;
    m_traced = total;
    m_last = now;
    return true;
}

void CDropTrace::Write(const std::string& address, std::uint64_t sinceLast, std::uint64_t total)
{
    KVTraceScope trace(KVString("SystemTrace"), KV_LOCATION("CVARO::Dropped"), 9);
    trace(1) << "slow consumer: " << sinceLast << " inbound messages dropped on \"" << address << "\" (" << total
             << " in all); the receiver does not keep up: receive faster, or raise VARO_ARRIVAL_MAX_MSGS, "
                "VARO_ARRIVAL_MAX_BYTES or VARO_BUS_MAX_PENDING"
             << std::endl;
}
