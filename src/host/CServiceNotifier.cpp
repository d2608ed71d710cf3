/*
 * Sends state datagrams to the service manager's socket, or does nothing when no usable socket is
 * configured. FromEnvironment opens the socket and passes it on inside a send function; Ready,
 * Stopping and the timer's handle_timeout all go through Send with m_mutex held. An empty send
 * function is what marks the notifier as inert. The reactor given to Ready must outlive the pings,
 * since EndPings cancels the timer there.
 */
#include "CServiceNotifier.h"

#include <ace/Reactor.h>
#include <ace/Time_Value.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace
{
// A whole positive number, or 0 for anything else.
long long Positive(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    // strtoll reports overflow through errno and never clears it, so an old value would spoil the
    // test below. "30" gives 30; "30s", "-5" and a number too large for long long give 0.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return errno == 0 && *end == '\0' && value > 0 ? value : 0;
}

void Warn(const std::string& text)
{
    std::fprintf(stderr, "varo-host: %s\n", text.c_str());
    std::fflush(stderr);
}
}  // namespace

std::unique_ptr<CServiceNotifier> CServiceNotifier::FromEnvironment()
{
    const char* address = std::getenv("NOTIFY_SOCKET");
    if (address == nullptr || *address == '\0')
        return std::make_unique<CServiceNotifier>(CSend(), std::string(), std::chrono::microseconds(0));
    std::shared_ptr<CNotifySocket> socket;
    try
    {
        socket = std::make_shared<CNotifySocket>(address);
    }
    catch (const std::runtime_error& error)
    {
        Warn(std::string("cannot tell the service manager that the host is ready: NOTIFY_SOCKET=\"") + address +
             "\": " + error.what() + "; the host runs without it");
        return std::make_unique<CServiceNotifier>(CSend(), std::string(), std::chrono::microseconds(0));
    }
    // The lambda shares ownership of the socket, because std::function needs a callable it can
    // copy; the descriptor closes with the last copy.
    return std::make_unique<CServiceNotifier>(
        [socket](const std::string& datagram) { return socket->Send(datagram); },
        std::string("NOTIFY_SOCKET=\"") + address + "\"", WatchdogFromEnvironment());
}

std::chrono::microseconds CServiceNotifier::WatchdogFromEnvironment()
{
    const long long interval = Positive(std::getenv("WATCHDOG_USEC"));
    // With no pid set the interval applies. A pid that is not a number reads as 0, which never
    // equals getpid(), so it turns the pings off as another process's pid does.
    const char* pid = std::getenv("WATCHDOG_PID");
    // A manager that watches another process of the tree names it.
    if (pid != nullptr && *pid != '\0' && Positive(pid) != static_cast<long long>(::getpid()))
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(interval);
}

// m_send is declared before m_watchdog and so is initialised first. Without a send function the
// interval becomes zero, so no timer starts that would call an empty function.
CServiceNotifier::CServiceNotifier(CSend send, std::string where, std::chrono::microseconds watchdog)
    : m_send(std::move(send)), m_where(std::move(where)), m_watchdog(m_send ? watchdog : std::chrono::microseconds(0))
{
}

CServiceNotifier::~CServiceNotifier()
{
    EndPings();
}

void CServiceNotifier::Ready(ACE_Reactor& reactor, const std::string& status)
{
    {
        CLockGuard lock(m_mutex);
        // Returning here also skips the timer, so a repeated Ready cannot schedule a second one.
        if (!m_send || m_stopping || m_ready)
            return;
        m_ready = true;
        Send("READY=1\nSTATUS=" + status);
    }
    if (m_watchdog.count() == 0)
        return;
    // An interval of 2500000 gives halfUs 1250000, that is 1 s and 250000 us, used both as the
    // first delay and as the repeat.
    const long long halfUs = m_watchdog.count() / 2;
    const ACE_Time_Value half(static_cast<time_t>(halfUs / 1000000), static_cast<suseconds_t>(halfUs % 1000000));
    if (reactor.schedule_timer(this, nullptr, half, half) == -1)
    {
        Warn("cannot start the watchdog pings on the reactor (" + std::string(std::strerror(errno)) +
             "): the service manager will take the host for hung; unset WatchdogSec or report this");
        return;
    }
    // Set only after the timer is registered, so that EndPings cancels nothing that was never
    // scheduled.
    m_pinging = &reactor;
}

void CServiceNotifier::Stopping(const std::string& status)
{
    CLockGuard lock(m_mutex);
    if (!m_send || m_stopping)
        return;
    // Set before the send, so a failed send is not tried again by a later call.
    m_stopping = true;
    Send("STOPPING=1\nSTATUS=" + status);
}

void CServiceNotifier::EndPings()
{
    if (m_pinging == nullptr)
        return;
    // The reactor holds a plain pointer to this object, so the timer has to go before the object
    // does. Clearing m_pinging makes a second call, such as the destructor's, do nothing.
    m_pinging->cancel_timer(this);
    m_pinging = nullptr;
}

int CServiceNotifier::handle_timeout(const ACE_Time_Value&, const void*)
{
    CLockGuard lock(m_mutex);
    Send("WATCHDOG=1");
    // Zero keeps the timer repeating; -1 would make the reactor drop it.
    return 0;
}

void CServiceNotifier::Send(const std::string& datagram)
{
    // The send comes first in the test, so later datagrams still go out after a failure has been
    // shown.
    if (m_send(datagram) || m_failureShown)
        return;
    // Once: a manager gone away would otherwise fill the log at every ping.
    m_failureShown = true;
    Warn("cannot notify the service manager at " + m_where + ": " + std::strerror(errno) +
         "; it may take the host for not started or hung");
}

CNotifySocket::CNotifySocket(const std::string& address) : m_address(address)
{
    if (address.empty() || (address[0] != '/' && address[0] != '@'))
        throw std::runtime_error("only a socket path (/...) or an abstract name (@...) is understood");
    // One byte of sun_path is kept for a path's terminating zero: with the 108 bytes of Linux, 107
    // characters fit.
    if (address.size() > sizeof(sockaddr_un::sun_path) - 1)
        throw std::runtime_error("the address is longer than " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                                 " characters");
    // The kernel knows an abstract name by a leading zero byte; Send tells the two kinds apart by
    // it as well.
    if (m_address[0] == '@')
        m_address[0] = '\0';
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw std::runtime_error(std::string("cannot open a datagram socket: ") + std::strerror(errno));
}

CNotifySocket::~CNotifySocket()
{
    ::close(m_fd);
}

bool CNotifySocket::Send(const std::string& datagram) const
{
    // Zeroed, so the byte after a copied path is already its terminator. With sun_path at offset
    // 2, "/run/n" gives a length of 2 + 6 + 1 = 9, and "@n" gives 2 + 2 = 4.
    sockaddr_un to {};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, m_address.data(), m_address.size());
    // A path's length counts its terminating zero; an abstract name has none.
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_address.size() + (m_address[0] == '\0' ? 0 : 1));
    // The manager reads at once; a full queue is a manager that no longer
    // does, and the host does not wait for it.
    const ssize_t sent = ::sendto(m_fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&to), length);
    return sent == static_cast<ssize_t>(datagram.size());
}
