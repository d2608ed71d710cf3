/*
 * Keeps one loss reason and one handler for the whole process, both under one mutex.
 */
#include "messaging/connection/CBusLoss.h"

#include "CMutex.h"

namespace
{
CMutex s_mutex;
std::string s_reason GUARDED_BY(s_mutex);
std::function<void()> s_onLoss GUARDED_BY(s_mutex);
} // namespace

void CBusLoss::Report(const std::string& reason)
{
    std::function<void()> handler;
    {
        CLockGuard lock(s_mutex);
        // An empty s_reason means no loss yet, so an empty reason needs substitute text.
        if (s_reason.empty())
            s_reason = reason.empty() ? std::string("no reason given") : reason;
        // Copied to run unlocked, so the handler may call Reason().
        handler = s_onLoss;
    }
    if (handler)
        handler();
}

std::string CBusLoss::Reason()
{
    CLockGuard lock(s_mutex);
    return s_reason;
}

void CBusLoss::OnLoss(std::function<void()> handler)
{
    CLockGuard lock(s_mutex);
    s_onLoss = std::move(handler);
}
