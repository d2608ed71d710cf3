#include "CStartSignals.h"

#include "messaging/connection/CBusStartWait.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace
{
// How soon the watch ends once the loading is over. A signal is taken by
// sigtimedwait at once; the poll only bounds how long the end waits, and
// no other thread is woken to end it, which could cost a signal that comes
// at that moment.
constexpr long s_pollNs = 50L * 1000 * 1000;
}  // namespace

CStartSignals::CStartSignals() : m_thread([this] { Watch(); }) {}

CStartSignals::~CStartSignals()
{
    Stop();
}

void CStartSignals::Stop()
{
    m_done = true;
    if (m_thread.joinable())
        m_thread.join();
}

void CStartSignals::Watch()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const timespec poll{0, s_pollNs};
    while (!m_done)
    {
        const int signo = sigtimedwait(&set, nullptr, &poll);
        if (signo == SIGINT || signo == SIGTERM)
        {
            m_received = signo;
            CBusStartWait::GiveUp();
            return;
        }
    }
}
