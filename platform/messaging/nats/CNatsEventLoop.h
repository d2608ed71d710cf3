#ifndef MESSAGING_NATS_CNATSEVENTLOOP_H
#define MESSAGING_NATS_CNATSEVENTLOOP_H

#include "CMutex.h"
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

// Drives the socket of one cnats connection from a thread of our own
// instead of the client library's reader thread and write timer: it reads
// whatever arrives, and writes as soon as the library has something to
// write, without the PING and the wait for its answer that a flush costs.
// WriteNow lets a caller write what is buffered on its own thread.
//
// A send that finds the connection quiet (nothing written within the
// gathering interval) is written at once by the sending thread itself,
// between SendStarted and SendFinished. While sends keep coming, the loop
// writes at most once per gathering interval, so that a stream goes out in
// large writes and the senders do not fight the loop for the library's lock
// on every message.
//
// A thread inside a send batch (BeginBatch to EndBatch) writes its sends
// itself when the batch ends, however busy the connection: it knows when it
// is done sending, which the gathering interval can only guess. A reactor
// thread answering a batch of arrivals thus writes its replies once per
// batch, without waiting for the interval, and a stream it sends meanwhile
// still goes out in large writes.
//
// The library calls the four callbacks, with its connection lock held;
// they therefore only change the epoll registration and never call back
// into the library. The loop thread and WriteNow call the library holding
// only m_writeMutex or m_readMutex, so the lock order is m_writeMutex or
// m_readMutex, the library's lock, m_mutex.
class CNatsEventLoop
{
public:
    // `gatherMicros` 0 writes every send at once, however many follow.
    // `afterRead` runs on the loop thread after every read, and at least
    // every s_drainMs milliseconds, to take out what the reads brought.
    CNatsEventLoop(long gatherMicros, std::function<void()> afterRead);
    ~CNatsEventLoop(); // Stop() first, if it was not called
    CNatsEventLoop(const CNatsEventLoop&) = delete;
    CNatsEventLoop& operator=(const CNatsEventLoop&) = delete;

    // Hands the loop to the connection options.
    natsStatus Install(natsOptions* opts);

    // Ends the thread; the connection must be closed and need no more I/O.
    void Stop();

    // Writes what the connection holds in its buffer, on the caller's thread.
    void WriteNow();

    // Returns once a read under way when it was called is over. The library
    // looks a subscription up by its id while it reads and goes on using it
    // without a reference of its own, so that a subscription unsubscribed
    // during a read may still be in that read's hands: it may be destroyed
    // only after this. Never on the loop thread.
    void WaitOutRead() EXCLUDES(m_readMutex);

    // Makes the loop run `afterRead` soon, from any thread.
    void Wake();

    // Around a publish of about `bytes` bytes on this thread: a publish that
    // finds the connection quiet is written by SendFinished instead of by
    // the loop thread, and so is a stream each time the thread has sent
    // s_streamWriteBytes since its last write. Inline, since every send
    // passes both.
    void SendStarted()
    {
        s_send.m_loop = this;
        s_send.m_writeAfter = false;
    }
    void SendFinished(std::size_t bytes)
    {
        s_send.m_loop = nullptr;
        if (s_send.m_counted != this)
        {
            s_send.m_counted = this;
            s_send.m_unwritten = 0;
        }
        s_send.m_unwritten += bytes;
        // In a batch, every send leaves it to the batch's end, even one
        // the loop would gather for: the thread writes as soon as it is done.
        if (s_send.m_batch > 0 && s_send.m_unwritten < s_streamWriteBytes &&
            (s_send.m_owed == nullptr || s_send.m_owed == this))
        {
            s_send.m_owed = this;
            s_send.m_writeAfter = false;
            return;
        }
        if (s_send.m_writeAfter || s_send.m_unwritten >= s_streamWriteBytes)
            WriteAfterSend();
    }

    // Around a call of this thread into the library that waits for the
    // server's answer (a flush): what the call writes (its PING) goes out
    // at once instead of after a gathering interval, and so does what was
    // buffered before it.
    void WaitStarted()
    {
        WriteNow();
        s_send.m_waitingOn = this;
    }
    static void WaitFinished() { s_send.m_waitingOn = nullptr; }

    // Around a batch of sends of the calling thread, on any connection;
    // batches nest. EndBatch writes what the thread's sends left buffered,
    // then releases the messages Release kept back.
    static void BeginBatch() { ++s_send.m_batch; }
    static void EndBatch()
    {
        if (--s_send.m_batch > 0)
            return;
        if (CNatsEventLoop* owed = s_send.m_owed)
        {
            s_send.m_owed = nullptr;
            owed->WriteAfterSend();
        }
        if (s_send.m_kept != 0)
            ReleaseKept();
    }

    // Releases a message of the library (arrived or built to be sent).
    // The library hands every released message to its collector thread and
    // wakes that thread when it sleeps: a system call, and on a reactor
    // thread answering a request one that the reply's write would wait
    // behind. Inside a send batch the message is therefore kept until the
    // batch's end, after its write, where the batch's messages go together
    // and wake the collector about once.
    static void Release(natsMsg* msg);

    // Whether the library gave up the socket of its own accord since the
    // last call: it stops polling without a read or a write of ours under
    // way only when its ping timer finds too many pings unanswered. A
    // socket error, an end of stream or an error line of the server come
    // out of our reads and writes instead.
    bool TakeSilentLoss() { return m_silentLoss.exchange(false); }

private:
    // The loop whose SendStarted this thread is in, and whether the library
    // asked to write during that send while the connection was quiet.
    // Declared with __thread, which tells every user that it needs no
    // initialisation (a thread_local defined elsewhere makes each access
    // call an initialisation check); in the initial TLS block, so that
    // reaching it costs no call either.
    struct CSendOnThread
    {
        CNatsEventLoop* m_loop;
        bool m_writeAfter;
        const CNatsEventLoop* m_counted; // the connection m_unwritten is of
        std::size_t m_unwritten;         // sent by this thread since it last wrote
        int m_batch;                     // depth of BeginBatch
        CNatsEventLoop* m_owed;          // the one connection the batch's end writes
        CNatsEventLoop* m_waitingOn;     // see WaitStarted
        int m_kept;                      // messages Release keeps for the batch's end
        bool m_inIo;                     // in a read or write of the library, for TakeSilentLoss
    };
    // A sender of a stream writes once it has sent this much, as the plain
    // client does when its buffer is full: the sender's own thread then
    // does the writing, instead of the loop thread, whose writes would
    // contend with the sender for the library's lock. Twice the
    // library's buffer: each write of a sender also costs it a change of
    // the loop's epoll set when the next send finds the buffer empty.
    static constexpr std::size_t s_streamWriteBytes = 64 * 1024;
    static __thread CSendOnThread s_send __attribute__((tls_model("initial-exec")));

    void WriteAfterSend();
    static void ReleaseKept();
    static constexpr natsSock s_noSocket = -1;
    // Messages can reach a subscription outside a read of the loop too
    // (while the library reconnects): they wait at most this long.
    static constexpr int s_drainMs = 100;

    static natsStatus OnAttach(void** userData, void* loop, natsConnection* nc, natsSock socket);
    static natsStatus OnRead(void* userData, bool add);
    static natsStatus OnWrite(void* userData, bool add);
    static natsStatus OnDetach(void* userData);

    void Run();
    void Write(natsConnection* conn) EXCLUDES(m_writeMutex);
    void Wrote() EXCLUDES(m_mutex);     // after a sender's write: the interval starts
    void LoopWrote() EXCLUDES(m_mutex); // after the loop's write: the interval starts, gathering unless the socket is full
    // EPOLLOUT out of the set until the timer ends.
    void StartGatheringLocked(std::chrono::nanoseconds wait) REQUIRES(m_mutex);
    bool MayWriteNow() EXCLUDES(m_mutex); // false: nothing to write, or gathering; not polled for writing then
    void EndGathering() EXCLUDES(m_mutex);
    void UpdateLocked() REQUIRES(m_mutex); // the epoll registration of m_socket from the flags

    int m_epoll = -1;
    int m_wake = -1;  // an eventfd that ends epoll_wait for Stop and Wake
    int m_timer = -1; // a timerfd that ends a gathering interval
    const std::chrono::microseconds m_gather;
    // The plain client's flusher holds a stream's bytes about as long.
    static constexpr std::chrono::microseconds s_longestGather {1000};
    const std::chrono::microseconds m_longestGather;
    // m_gather, doubled by each write of the loop in a stream.
    std::chrono::microseconds m_interval GUARDED_BY(m_mutex);
    const std::function<void()> m_afterRead;
    std::chrono::steady_clock::time_point m_nextWrite GUARDED_BY(m_mutex);

    // m_writeMutex and m_readMutex guard no state of ours: they keep two
    // writers, or a read and the destruction of a subscription, apart inside
    // the library.
    CMutex m_writeMutex; // taken before the library's lock, never under it
    CMutex m_readMutex;  // held by the loop thread while the library reads; taken before the library's lock
    CMutex m_mutex;      // taken under the library's lock
    natsSock m_socket GUARDED_BY(m_mutex) = s_noSocket;
    bool m_registered GUARDED_BY(m_mutex) = false;
    bool m_reading GUARDED_BY(m_mutex) = false;
    bool m_writing GUARDED_BY(m_mutex) = false;        // the library has something to write
    bool m_polledForWrite GUARDED_BY(m_mutex) = false; // EPOLLOUT is in the set
    bool m_gathering GUARDED_BY(m_mutex) = false;      // the timer runs; EPOLLOUT stays out of the set

    std::atomic<natsConnection*> m_conn {nullptr};
    std::atomic<bool> m_stop {false};
    std::atomic<bool> m_silentLoss {false};
    std::thread m_thread;
};

// Marks a call that waits for the server, so that the connection's loop
// writes what it asks to write at once.
class CWaitScope
{
public:
    explicit CWaitScope(CNatsEventLoop* loop) : m_loop(loop)
    {
        if (m_loop)
            m_loop->WaitStarted();
    }
    ~CWaitScope()
    {
        if (m_loop)
            CNatsEventLoop::WaitFinished();
    }
    CWaitScope(const CWaitScope&) = delete;
    CWaitScope& operator=(const CWaitScope&) = delete;

private:
    CNatsEventLoop* m_loop;
};

// Marks a publish for the connection's loop, which then lets a publish on a
// quiet connection, or the latest of a stream, be written by this thread
// once the publish is over.
class CSendScope
{
public:
    CSendScope(CNatsEventLoop* loop, std::size_t bytes) : m_loop(loop), m_bytes(bytes)
    {
        if (m_loop)
            m_loop->SendStarted();
    }
    ~CSendScope()
    {
        if (m_loop)
            m_loop->SendFinished(m_bytes);
    }
    CSendScope(const CSendScope&) = delete;
    CSendScope& operator=(const CSendScope&) = delete;

private:
    CNatsEventLoop* m_loop;
    std::size_t m_bytes;
};

#endif
