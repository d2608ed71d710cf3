#include "memory/CHeapTrim.h"

#include "CMutex.h"

#include <malloc.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace
{
// A request waits this long first, so that the rest of a draining backlog
// is freed by the time the trim runs.
constexpr std::chrono::milliseconds s_settle {200};
constexpr std::chrono::seconds s_interval {1};

class CTrimmer
{
public:
    static CTrimmer& Get()
    {
        // Leaked with its thread, which sleeps until the process ends: a
        // request may come while statics are destroyed.
        static CTrimmer* s_trimmer = new CTrimmer;
        return *s_trimmer;
    }

    void Request() EXCLUDES(m_mutex)
    {
        CLockGuard lock(m_mutex);
        if (!m_requested)
        {
            m_requested = true;
            m_changed.notify_one();
        }
    }

    void Now() EXCLUDES(m_mutex)
    {
        ::malloc_trim(0);
        CLockGuard lock(m_mutex);
        ++m_count;
    }

    unsigned long Count() EXCLUDES(m_mutex)
    {
        CLockGuard lock(m_mutex);
        return m_count;
    }

private:
    CTrimmer() { std::thread([this] { Run(); }).detach(); }

    void Run() EXCLUDES(m_mutex)
    {
        CUniqueLock lock(m_mutex);
        auto last = std::chrono::steady_clock::now() - s_interval;
        for (;;)
        {
            lock.Wait(m_changed, [this]() REQUIRES(m_mutex) { return m_requested; });
            const auto due = std::max(std::chrono::steady_clock::now() + s_settle, last + s_interval);
            // Requests until then are served by this trim.
            while (std::chrono::steady_clock::now() < due)
                lock.WaitUntil(m_changed, due);
            m_requested = false;
            lock.Unlock();
            ::malloc_trim(0);
            last = std::chrono::steady_clock::now();
            lock.Lock();
            ++m_count;
            m_changed.notify_all();
        }
    }

    CMutex m_mutex;
    std::condition_variable m_changed;
    bool m_requested GUARDED_BY(m_mutex) = false;
    unsigned long m_count GUARDED_BY(m_mutex) = 0;
};
} // namespace

void CHeapTrim::Request() { CTrimmer::Get().Request(); }

void CHeapTrim::Now() { CTrimmer::Get().Now(); }

unsigned long CHeapTrim::Count() { return CTrimmer::Get().Count(); }
