/*
 * Limits how often a count of dropped messages is written out, and builds the health line for it.
 * Due compares the caller's running total with what the last line covered; Write then reports the
 * difference and the total.
 */
#include "messaging/connection/CDropTrace.h"

#include "KVLocation.h"
#include "messaging/connection/CBusHealth.h"

namespace
{
constexpr std::chrono::seconds s_interval {1};
}

bool CDropTrace::Due(std::uint64_t total, bool final, std::uint64_t& sinceLast)
{
    return Due(total, final, sinceLast, std::chrono::steady_clock::now());
}

bool CDropTrace::Due(std::uint64_t total, bool final, std::uint64_t& sinceLast,
                     std::chrono::steady_clock::time_point now)
{
    if (total <= m_traced)
        return false;
    // The first drop is due at once, since m_last is still the clock's epoch. If total 1 is traced
    // at 0 s and total 51 comes at 1.2 s, sinceLast is 50.
    if (!final && m_last != std::chrono::steady_clock::time_point {} && now - m_last < s_interval)
        return false;
    sinceLast = total - m_traced;
    m_traced = total;
    m_last = now;
    return true;
}

void CDropTrace::Write(const std::string& address, std::uint64_t sinceLast, std::uint64_t total)
{
    // A health event, as an outage is: on the operators' instance, at the
    // level they see by default.
    CBusHealth::Write(2, KV_LOCATION("CVARO::Dropped"),
                      "slow consumer: " + std::to_string(sinceLast) + " inbound messages dropped on \"" + address +
                          "\" (" + std::to_string(total) +
                          " in all); the receiver does not keep up: receive faster, or raise VARO_ARRIVAL_MAX_MSGS, "
                          "VARO_ARRIVAL_MAX_BYTES or VARO_BUS_MAX_PENDING");
}
