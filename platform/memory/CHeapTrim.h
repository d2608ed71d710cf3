#ifndef MEMORY_CHEAPTRIM_H
#define MEMORY_CHEAPTRIM_H

#include <atomic>
#include <cstddef>

// Gives the heap's free memory back to the system after a backlog drained.
// The allocator keeps what a backlog freed in its arenas, and the pages of
// a fragmented heap stay resident until they are trimmed; trimming walks
// every arena, so it runs on a thread of its own, at most once a second,
// never on the thread that receives.
class CHeapTrim
{
public:
    // Asks for a trim soon; requests meanwhile make one trim.
    static void Request();
    // Trims at once, on the calling thread: for a thread that may take a
    // moment, such as a service's start once what it read and built to
    // start is freed.
    static void Now();
    // Trims done since the process started, for tests.
    static unsigned long Count();

    // The backlog of one holder of many allocations that are freed as it
    // drains (a queue): it says how much it holds whenever that grows, and
    // when it is empty. Once it drains after it held enough to have freed
    // what is worth a trim's walk through the allocator's arenas, a trim is
    // requested. Relaxed: a trim a little early or late costs nothing. Each
    // call is a load or two on the holder's path; the holder serialises its
    // calls of Grew, and those of Drained.
    class CBacklog
    {
    public:
        // What the holder holds now, having grown.
        void Grew(std::size_t items, std::size_t bytes)
        {
            if ((items >= s_items || bytes >= s_bytes) && !m_large.load(std::memory_order_relaxed))
                m_large.store(true, std::memory_order_relaxed);
        }
        // The holder is empty.
        void Drained()
        {
            if (m_large.load(std::memory_order_relaxed))
            {
                m_large.store(false, std::memory_order_relaxed);
                Request();
            }
        }

    private:
        static constexpr std::size_t s_items = 4096;
        static constexpr std::size_t s_bytes = 16 * 1024 * 1024;
        std::atomic<bool> m_large {false}; // held that much since the heap was last trimmed
    };
};

#endif
