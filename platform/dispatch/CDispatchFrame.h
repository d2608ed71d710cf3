#ifndef DISPATCH_CDISPATCHFRAME_H
#define DISPATCH_CDISPATCHFRAME_H

// One running invocation on the current thread, linked to the one it runs
// inside: the thread's stack of the entries it is invoking, kept in the
// invocations' own stack frames (nothing is allocated). A purge reads it to
// tell its own thread's invocations, and those of threads purging the same
// owner, from the ones it must wait for. Another thread reads a stack only
// while its thread is blocked in a purge, so the stack cannot change then.
class CDispatchFrame
{
public:
    explicit CDispatchFrame(const void* entry) : m_entry(entry), m_below(s_top) { s_top = this; }
    ~CDispatchFrame() { s_top = m_below; }
    CDispatchFrame(const CDispatchFrame&) = delete;
    CDispatchFrame& operator=(const CDispatchFrame&) = delete;

    // The innermost invocation of the calling thread; null outside handlers.
    static const CDispatchFrame* Top() { return s_top; }

    // How many invocations of entry the stack starting at top holds.
    static unsigned Count(const CDispatchFrame* top, const void* entry)
    {
        unsigned count = 0;
        for (const CDispatchFrame* frame = top; frame != nullptr; frame = frame->m_below)
            count += frame->m_entry == entry ? 1 : 0;
        return count;
    }

private:
    const void* m_entry;
    CDispatchFrame* m_below;
    // Defined in DispatchSvc.cpp, the only place invocations run. Declared
    // with __thread, which tells every user that it needs no initialisation
    // (a thread_local defined elsewhere makes each access call an
    // initialisation check); in the initial TLS block, so that reaching it
    // costs no call either.
    static __thread CDispatchFrame* s_top __attribute__((tls_model("initial-exec")));
};

#endif
