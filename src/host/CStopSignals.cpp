#include "CStopSignals.h"

#include "KVStopSignals.h"

#include <cerrno>
#include <csignal>
#include <utility>

namespace
{
const KVStopSignals s_signals({SIGHUP});
}  // namespace

bool CStopSignals::BlockInProcess()
{
    // A parent that started us in the background may have left these
    // ignored; ignored signals would never reach sigwait.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    const int rc = s_signals.Block();
    if (rc != 0)
        errno = rc;
    return rc == 0;
}

CStopSignals::CStopSignals(std::function<void(int)> onStop, std::function<void()> onHangup)
    : m_onStop(std::move(onStop)), m_onHangup(std::move(onHangup))
{
}

CStopSignals::~CStopSignals()
{
    Stop();
}

void CStopSignals::Start()
{
    m_thread = std::thread([this] { WaitLoop(); });
}

void CStopSignals::Stop()
{
    if (!m_thread.joinable())
        return;
    m_stopping = true;
    // Directed at the waiting thread only; there it is taken by sigwait.
    pthread_kill(m_thread.native_handle(), SIGTERM);
    m_thread.join();
}

void CStopSignals::WaitLoop()
{
    for (;;)
    {
        int signo = 0;
        if (sigwait(&s_signals.Set(), &signo) != 0)
            continue;
        if (m_stopping)
            return;
        if (signo == SIGHUP)
        {
            m_onHangup();
            continue;
        }
        m_received = signo;
        m_onStop(signo);
        return;
    }
}
