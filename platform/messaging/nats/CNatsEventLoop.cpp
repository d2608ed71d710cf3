#include "messaging/nats/CNatsEventLoop.h"

#include "KVLocation.h"
#include "messaging/CVARO.h"
#include "messaging/VaroTypes.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace
{
// Marks the calling thread as inside a read or write of the library.
class CInIo
{
public:
    explicit CInIo(bool& flag) : m_flag(flag) { m_flag = true; }
    ~CInIo() { m_flag = false; }
    CInIo(const CInIo&) = delete;
    CInIo& operator=(const CInIo&) = delete;

private:
    bool& m_flag;
};
} // namespace

CNatsEventLoop::CNatsEventLoop(long gatherMicros, std::function<void()> afterRead)
    : m_gather(gatherMicros), m_longestGather(std::max(m_gather, s_longestGather)), m_interval(m_gather),
      m_afterRead(std::move(afterRead))
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    epoll_event wake {};
    wake.events = EPOLLIN;
    wake.data.ptr = &m_wake;
    epoll_event timer {};
    timer.events = EPOLLIN;
    timer.data.ptr = &m_timer;
    if (m_epoll < 0 || m_wake < 0 || m_timer < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake) != 0 ||
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_timer, &timer) != 0)
    {
        const std::string reason = std::strerror(errno);
        for (int fd : {m_epoll, m_wake, m_timer})
            if (fd >= 0)
                ::close(fd);
        throw CVAROError(KV_LOCATION("CNatsEventLoop::CNatsEventLoop"), VARO_ERR_TRANSPORT,
                         "cannot set up the bus connection's event loop: " + reason +
                             " (out of file descriptors? raise the process's limit)");
    }
    m_thread = std::thread([this] { Run(); });
}

CNatsEventLoop::~CNatsEventLoop()
{
    // A connection closed inside a send batch of this thread: the batch's
    // end must not write to it.
    if (s_send.m_owed == this)
        s_send.m_owed = nullptr;
    Stop();
    ::close(m_timer);
    ::close(m_wake);
    ::close(m_epoll);
}

natsStatus CNatsEventLoop::Install(natsOptions* opts)
{
    const natsStatus s = natsOptions_SetEventLoop(opts, this, &CNatsEventLoop::OnAttach, &CNatsEventLoop::OnRead,
                                                  &CNatsEventLoop::OnWrite, &CNatsEventLoop::OnDetach);
    // Without it the library keeps a flusher thread of its own beside the
    // loop, wakes it on every publish that finds it idle, and has it ask
    // for writing a millisecond later. With it, every publish asks for
    // writing at once (OnWrite), and when and on which thread the bytes go
    // out stays the loop's decision: a stream is still gathered.
    return s == NATS_OK ? natsOptions_SetSendAsap(opts, true) : s;
}

void CNatsEventLoop::Stop()
{
    if (!m_thread.joinable())
        return;
    m_stop = true;
    const std::uint64_t one = 1;
    // Cannot fail short of a full counter, which a single write never makes.
    (void)!::write(m_wake, &one, sizeof one);
    m_thread.join();
}

void CNatsEventLoop::Wake()
{
    const std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
}

void CNatsEventLoop::WriteNow()
{
    if (natsConnection* conn = m_conn.load())
        Write(conn);
}

void CNatsEventLoop::WaitOutRead() { CLockGuard lock(m_readMutex); }

__thread CNatsEventLoop::CSendOnThread CNatsEventLoop::s_send __attribute__((tls_model("initial-exec")));

namespace
{
// The messages a send batch of this thread keeps back for its end; a batch
// that releases more lets the first go early, all at once.
constexpr int s_keptMessages = 32;
__thread natsMsg* s_kept[s_keptMessages];
} // namespace

void CNatsEventLoop::Release(natsMsg* msg)
{
    if (s_send.m_batch == 0)
    {
        natsMsg_Destroy(msg);
        return;
    }
    if (s_send.m_kept == s_keptMessages)
        ReleaseKept();
    s_kept[s_send.m_kept++] = msg;
}

void CNatsEventLoop::ReleaseKept()
{
    const int kept = s_send.m_kept;
    s_send.m_kept = 0;
    for (int i = 0; i < kept; ++i)
        natsMsg_Destroy(s_kept[i]);
}

void CNatsEventLoop::WriteAfterSend()
{
    s_send.m_writeAfter = false;
    s_send.m_unwritten = 0;
    WriteNow();
    Wrote();
}

void CNatsEventLoop::Wrote()
{
    CLockGuard lock(m_mutex);
    m_nextWrite = std::chrono::steady_clock::now() + m_interval;
    // What a full socket left over is the loop's to finish.
    if (m_writing && !m_polledForWrite && !m_gathering)
    {
        m_polledForWrite = true;
        UpdateLocked();
    }
}

void CNatsEventLoop::Write(natsConnection* conn)
{
    // The library writes outside its own lock, so two writers at once would
    // both send the same bytes. A write of nothing (the other writer was
    // first) would read to it as a closed socket; the one that emptied the
    // buffer has withdrawn the interest in writing already.
    CLockGuard lock(m_writeMutex);
    if (natsConnection_Buffered(conn) > 0)
    {
        const CInIo io(s_send.m_inIo);
        natsConnection_ProcessWriteEvent(conn);
    }
}

void CNatsEventLoop::Run()
{
    epoll_event events[4];
    while (!m_stop.load())
    {
        const int count = ::epoll_wait(m_epoll, events, 4, s_drainMs);
        if (count < 0)
            continue; // EINTR; nothing else can fail on a valid epoll descriptor
        natsConnection* conn = m_conn.load();
        if (conn == nullptr)
            continue;
        bool read = count == 0;
        for (int i = 0; i < count; ++i)
        {
            if (events[i].data.ptr == &m_wake)
            {
                std::uint64_t wakes = 0;
                (void)!::read(m_wake, &wakes, sizeof wakes);
                read = true;
                continue;
            }
            if (events[i].data.ptr == &m_timer)
            {
                EndGathering();
                continue;
            }
            // A hang-up or an error is read too: the library then sees the
            // end of the stream and starts reconnecting, which closes the
            // socket and so takes it out of the epoll set.
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
            {
                CLockGuard reading(m_readMutex);
                const CInIo io(s_send.m_inIo);
                natsConnection_ProcessReadEvent(conn);
                read = true;
            }
            if ((events[i].events & EPOLLOUT) && MayWriteNow())
            {
                Write(conn);
                LoopWrote();
            }
        }
        if (read && m_afterRead)
            m_afterRead();
    }
}

void CNatsEventLoop::LoopWrote()
{
    CLockGuard lock(m_mutex);
    if (m_writing)
    {
        // A full socket: the rest goes out as soon as there is room.
        if (!m_polledForWrite && !m_gathering)
        {
            m_polledForWrite = true;
            UpdateLocked();
        }
        return;
    }
    if (m_gather.count() == 0)
    {
        m_nextWrite = std::chrono::steady_clock::now();
        return;
    }
    // The loop writes only what a stream left for it, and a stream goes
    // on: it gathers for the interval straight away, so that the sends
    // meanwhile find it gathering and leave the epoll set alone (see
    // OnWrite), instead of each first send after a write paying a system
    // call to ask for writing, only to be told to wait. Each write of the
    // loop within a stream doubles the interval, up to the longest: every
    // one takes the library's lock from the senders, and once the loop
    // writes seldom enough a dense stream is written by its senders
    // themselves (see SendFinished).
    m_interval = std::min(m_interval * 2, m_longestGather);
    m_nextWrite = std::chrono::steady_clock::now() + m_interval;
    StartGatheringLocked(m_interval);
}

void CNatsEventLoop::StartGatheringLocked(std::chrono::nanoseconds wait)
{
    itimerspec due {};
    due.it_value.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
    due.it_value.tv_nsec = static_cast<long>(wait.count() % 1000000000);
    ::timerfd_settime(m_timer, 0, &due, nullptr);
    m_gathering = true;
    if (m_polledForWrite)
    {
        m_polledForWrite = false;
        UpdateLocked();
    }
}

bool CNatsEventLoop::MayWriteNow()
{
    CLockGuard lock(m_mutex);
    if (!m_writing)
    {
        m_polledForWrite = false;
        UpdateLocked();
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= m_nextWrite)
        return true;
    // Written a moment ago and more is there already: a stream. Let it
    // gather until the interval is over.
    StartGatheringLocked(std::chrono::duration_cast<std::chrono::nanoseconds>(m_nextWrite - now));
    return false;
}

void CNatsEventLoop::EndGathering()
{
    std::uint64_t expirations = 0;
    (void)!::read(m_timer, &expirations, sizeof expirations);
    CLockGuard lock(m_mutex);
    m_gathering = false;
    // Nothing came during the interval: the stream is over.
    if (!m_writing)
        m_interval = m_gather;
    if (m_writing && !m_polledForWrite)
    {
        m_polledForWrite = true;
        UpdateLocked();
    }
}

void CNatsEventLoop::UpdateLocked()
{
    if (m_socket == s_noSocket)
        return;
    epoll_event event {};
    event.events = (m_reading ? EPOLLIN : 0u) | (m_polledForWrite ? EPOLLOUT : 0u);
    event.data.ptr = this;
    if (event.events == 0)
    {
        // Registered with no interest, a socket still reports hang-ups,
        // which would wake the loop for nothing until it is closed.
        if (m_registered)
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_socket, nullptr);
        m_registered = false;
        return;
    }
    if (m_registered && ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_socket, &event) == 0)
        return;
    // Not registered yet, or closed and so dropped from the set meanwhile.
    m_registered = ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_socket, &event) == 0 ||
                   (errno == EEXIST && ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_socket, &event) == 0);
}

natsStatus CNatsEventLoop::OnAttach(void** userData, void* loop, natsConnection* nc, natsSock socket)
{
    auto* self = static_cast<CNatsEventLoop*>(loop);
    CLockGuard lock(self->m_mutex);
    if (self->m_registered && self->m_socket != socket)
        ::epoll_ctl(self->m_epoll, EPOLL_CTL_DEL, self->m_socket, nullptr);
    self->m_registered = false;
    self->m_socket = socket;
    self->m_reading = true;
    // The library asks for writing itself when it has something to write
    // (a write of nothing is an error to it).
    self->m_writing = false;
    self->m_polledForWrite = false;
    self->m_conn = nc;
    self->UpdateLocked();
    *userData = self;
    return self->m_registered ? NATS_OK : NATS_SYS_ERROR;
}

natsStatus CNatsEventLoop::OnRead(void* userData, bool add)
{
    auto* self = static_cast<CNatsEventLoop*>(userData);
    if (!add && !s_send.m_inIo)
        self->m_silentLoss = true;
    CLockGuard lock(self->m_mutex);
    self->m_reading = add;
    self->UpdateLocked();
    return NATS_OK;
}

natsStatus CNatsEventLoop::OnWrite(void* userData, bool add)
{
    auto* self = static_cast<CNatsEventLoop*>(userData);
    CLockGuard lock(self->m_mutex);
    self->m_writing = add;
    // A thread that waits for the server's answer: the loop writes at once.
    if (add && s_send.m_waitingOn == self)
    {
        self->m_nextWrite = std::chrono::steady_clock::now();
        if (self->m_gathering)
        {
            const itimerspec disarmed {};
            ::timerfd_settime(self->m_timer, 0, &disarmed, nullptr);
            self->m_gathering = false;
        }
        if (!self->m_polledForWrite)
        {
            self->m_polledForWrite = true;
            self->UpdateLocked();
        }
        return NATS_OK;
    }
    // The library withdraws its interest each time the buffer is empty and
    // asks again at the next send: in a stream of sends, changing the epoll
    // set each time would cost the sender a system call every few
    // messages. The loop thread withdraws the interest instead, once it
    // finds nothing to write.
    if (!add || self->m_polledForWrite || self->m_gathering)
        return NATS_OK;
    // A send on a quiet connection, or in a batch whose end writes this
    // connection: its own thread writes it as soon as the library lets go
    // of its lock, or when the batch ends, without waking the loop.
    if (s_send.m_loop == self &&
        ((s_send.m_batch > 0 && (s_send.m_owed == nullptr || s_send.m_owed == self)) ||
         std::chrono::steady_clock::now() >= self->m_nextWrite))
    {
        s_send.m_writeAfter = true;
        return NATS_OK;
    }
    self->m_polledForWrite = true;
    self->UpdateLocked();
    return NATS_OK;
}

natsStatus CNatsEventLoop::OnDetach(void* userData)
{
    auto* self = static_cast<CNatsEventLoop*>(userData);
    CLockGuard lock(self->m_mutex);
    self->m_reading = false;
    self->m_writing = false;
    self->m_polledForWrite = false;
    self->UpdateLocked();
    self->m_socket = s_noSocket;
    return NATS_OK;
}
