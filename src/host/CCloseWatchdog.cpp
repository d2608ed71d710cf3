#include "CCloseWatchdog.h"

#include "messaging/connection/CStopDeadline.h"

#include <unistd.h>

#include <cstdio>

CCloseWatchdog::CCloseWatchdog(std::chrono::milliseconds limit, std::string what, int exitCode)
    : m_limit(limit), m_what(std::move(what)), m_exitCode(exitCode), m_thread([this] { Watch(); })
{
    // The services' closes wait on their servers within what is left.
    CStopDeadline::Set(CStopDeadline::CClock::now() + limit);
}

CCloseWatchdog::~CCloseWatchdog()
{
    CStopDeadline::Clear();
    {
        CLockGuard lock(m_mutex);
        m_finished = true;
    }
    m_done.notify_one();
    m_thread.join();
}

void CCloseWatchdog::Watch()
{
    CUniqueLock lock(m_mutex);
    if (lock.WaitFor(m_done, m_limit, [this]() REQUIRES(m_mutex) { return m_finished; }))
        return;
    std::fprintf(stderr, "varo-host: %s did not finish within %lld ms; exiting without waiting for it\n",
                 m_what.c_str(), static_cast<long long>(m_limit.count()));
    std::fflush(stderr);
    // Static destruction would run under the feet of the stuck service.
    ::_exit(m_exitCode);
}
