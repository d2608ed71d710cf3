#include "messaging/CHeapTrim.h"

#include <malloc.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <mutex>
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

    void Request()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_requested)
        {
            m_requested = true;
            m_changed.notify_one();
        }
    }

    unsigned long Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    CTrimmer() { std::thread([this] { Run(); }).detach(); }

    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto last = std::chrono::steady_clock::now() - s_interval;
        for (;;)
        {
            m_changed.wait(lock, [this] { return m_requested; });
            const auto due = std::max(std::chrono::steady_clock::now() + s_settle, last + s_interval);
            // Requests until then are served by this trim.
            while (std::chrono::steady_clock::now() < due)
                m_changed.wait_until(lock, due);
            m_requested = false;
            lock.unlock();
            ::malloc_trim(0);
            last = std::chrono::steady_clock::now();
            lock.lock();
            ++m_count;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_requested = false;
    unsigned long m_count = 0;
};
} // namespace

void CHeapTrim::Request() { CTrimmer::Get().Request(); }

unsigned long CHeapTrim::Count() { return CTrimmer::Get().Count(); }
