#ifndef KVSTOPSIGNALS_H
#define KVSTOPSIGNALS_H

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

// The signals that stop a program of the framework, SIGINT and SIGTERM,
// and any the program takes besides, as one set: blocked on every thread
// and taken by the program itself (sigwait, sigtimedwait) rather than in
// signal context.
class KVStopSignals
{
public:
    explicit KVStopSignals(std::initializer_list<int> besides = {})
    {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGINT);
        sigaddset(&m_set, SIGTERM);
        for (int signo : besides)
            sigaddset(&m_set, signo);
    }

    const sigset_t& Set() const { return m_set; }

    // Blocks the set on the calling thread; threads started afterwards
    // inherit the block. 0, or the error number.
    int Block() const { return pthread_sigmask(SIG_BLOCK, &m_set, nullptr); }

private:
    sigset_t m_set;
};

#endif
