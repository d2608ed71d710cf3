#pragma once

#include "CMutex.h"

#include <ace/Event_Handler.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class ACE_Reactor;

// Tells a service manager what the host is doing, by the notify protocol:
// "READY=1" once it serves, "STOPPING=1" at the stop signal, and, while it
// serves, "WATCHDOG=1" at half the interval the manager asks for. The ping
// is a timer of the reactor, so that a handler that holds the reactor
// thread stops it and the manager sees the host hang.
// Without NOTIFY_SOCKET in the environment the notifier does nothing.
class CServiceNotifier : private ACE_Event_Handler
{
public:
    // Sends one datagram of the protocol; false (errno set) when it fails.
    using CSend = std::function<bool(const std::string& datagram)>;

    // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID. A socket address
    // the host cannot use is reported on stderr once, and the host runs on.
    static std::unique_ptr<CServiceNotifier> FromEnvironment();

    // `watchdog` zero: no pings. `where` names the socket in the host's lines.
    CServiceNotifier(CSend send, std::string where, std::chrono::microseconds watchdog);
    ~CServiceNotifier() override;
    CServiceNotifier(const CServiceNotifier&) = delete;
    CServiceNotifier& operator=(const CServiceNotifier&) = delete;

    // The watchdog interval WATCHDOG_USEC and WATCHDOG_PID give this process:
    // zero when there is none, or it is meant for another process.
    static std::chrono::microseconds WatchdogFromEnvironment();

    // Every service has started: READY=1, and the pings start on `reactor`.
    // Nothing once Stopping has run.
    void Ready(ACE_Reactor& reactor, const std::string& status);
    // Safe on any thread, and more than once: only the first call sends.
    void Stopping(const std::string& status);
    // Ends the pings; the reactor's loop must have ended. The destructor
    // calls it.
    void EndPings();

private:
    int handle_timeout(const ACE_Time_Value& current_time, const void* act) override;
    void Send(const std::string& datagram) REQUIRES(m_mutex);

    const CSend m_send;
    const std::string m_where;
    const std::chrono::microseconds m_watchdog;
    CMutex m_mutex; // guards the state below; a send goes under it, so that no READY follows a STOPPING
    bool m_ready GUARDED_BY(m_mutex) = false;
    bool m_stopping GUARDED_BY(m_mutex) = false;
    bool m_failureShown GUARDED_BY(m_mutex) = false;
    ACE_Reactor* m_pinging = nullptr; // the reactor with the ping timer; main thread only
};

// The datagram socket of the notify protocol: an AF_UNIX address, a path,
// or a name in the abstract namespace when it begins with '@'.
class CNotifySocket
{
public:
    // Throws std::runtime_error saying what is wrong with `address`.
    explicit CNotifySocket(const std::string& address);
    ~CNotifySocket();
    CNotifySocket(const CNotifySocket&) = delete;
    CNotifySocket& operator=(const CNotifySocket&) = delete;

    bool Send(const std::string& datagram) const;

private:
    int m_fd = -1;
    std::string m_address; // as sockaddr_un's sun_path holds it
};
