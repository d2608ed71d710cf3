/*
 * Keeps the process's first bus loss reason and runs the one registered handler on every report.
 */
#include "messaging/CBusLoss.h"

#include <mutex>

namespace
{
std::mutex s_mutex;
std::string s_reason;             // under s_mutex
std::function<void()> s_onLoss;   // under s_mutex
} // namespace

void CBusLoss::Report(const std::string& reason)
{
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        // Empty means no loss reported yet, so an empty reason is stored as text.
        if (s_reason.empty())
            s_reason = reason.empty() ? std::string("no reason given") : reason;
        // Copied to run unlocked: the handler may call Reason or OnLoss without deadlock.
        handler = s_onLoss;
    }
    if (handler)
        handler();
}

std::string CBusLoss::Reason()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_reason;
}

void CBusLoss::OnLoss(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    // Replaces the earlier handler; losses already reported do not run it.
    s_onLoss = std::move(handler);
}
