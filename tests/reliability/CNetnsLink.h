#ifndef TESTS_RELIABILITY_CNETNSLINK_H
#define TESTS_RELIABILITY_CNETNSLINK_H

#include "CChildProcess.h"
#include "CMutex.h"
#include "CNatsServer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Two network namespaces of the run's own joined by a veth pair, for a host
// on one side and its nats-server on the other; the link between them is
// cut by an nftables drop in the server's namespace, which sends no reset and
// no unreachable message: the cut a firewall or a dead switch leaves. The
// addresses are those of the pair only (10.251.0.1 the server's side,
// 10.251.0.2 the host's), so that pairs of parallel runs do not meet. Both
// namespaces go when the object goes, with whatever runs inside them.
class CNetnsLink
{
public:
    // Why the namespaces cannot be made here (not root, `ip` or `nft`
    // missing, the kernel refuses); empty when they can.
    static std::string Unavailable();

    // Throws std::runtime_error with the failing command's output.
    CNetnsLink();
    ~CNetnsLink();
    CNetnsLink(const CNetnsLink&) = delete;
    CNetnsLink& operator=(const CNetnsLink&) = delete;

    const std::string& HostNamespace() const { return m_host; }
    const std::string& ServerNamespace() const { return m_server; }
    static const char* ServerAddress() { return "10.251.0.1"; }
    static int ServerPort() { return 4222; }
    static std::string ServerUrl() { return "nats://10.251.0.1:4222"; }
    // The words that run a program inside the host's namespace.
    std::vector<std::string> InHost() const;

    // Drops what crosses the link, both ways or only what the host sends.
    void Cut(bool bothWays);
    void Restore();

private:
    void Run(const std::vector<std::string>& argv);
    void Remove();

    std::string m_host;
    std::string m_server;
    std::string m_hostEnd;   // the veth ends
    std::string m_serverEnd;
    CScratchDir m_dir;
    bool m_hostMade = false;
    bool m_serverMade = false;
};

// A nats-server inside the server's namespace of a link, listening on the
// link's server address, its log with debug lines (connections opened and
// closed, and why); stopped when the object goes.
class CNetnsServer
{
public:
    // `config`: lines of the server's configuration file, none by default.
    explicit CNetnsServer(const CNetnsLink& link, const std::string& config = std::string());
    ~CNetnsServer();
    CNetnsServer(const CNetnsServer&) = delete;
    CNetnsServer& operator=(const CNetnsServer&) = delete;

    std::string Log() const { return ReadFile(m_dir.File("server.err")); }

private:
    CScratchDir m_dir;
    std::unique_ptr<CChildProcess> m_process;
};

// Sends sequential requests to one address from inside the server's
// namespace, so that the cut never lies between it and the server, and
// keeps when each was sent and whether it was answered. Stops by itself
// after s_longestRun or when the object goes.
class CNetnsRequester
{
public:
    using Clock = std::chrono::steady_clock;

    // Throws std::runtime_error when it cannot reach the server.
    CNetnsRequester(const CNetnsLink& link, const std::string& address, std::chrono::milliseconds timeout);
    ~CNetnsRequester();
    CNetnsRequester(const CNetnsRequester&) = delete;
    CNetnsRequester& operator=(const CNetnsRequester&) = delete;

    // The time the first request sent at or after `from` was answered;
    // waits up to `wait` for it, and returns Clock::time_point() without one.
    Clock::time_point AnsweredAfter(Clock::time_point from, std::chrono::milliseconds wait);
    // Of the requests sent from `from` to before `to`: answered, unanswered.
    std::pair<std::uint64_t, std::uint64_t> Sent(Clock::time_point from, Clock::time_point to);

private:
    struct CRequest
    {
        Clock::time_point m_sent;
        Clock::time_point m_answered; // empty: no answer within the timeout
    };
    void Run(const std::string& ns, const std::string& address, std::chrono::milliseconds timeout);

    static constexpr std::chrono::minutes s_longestRun {30};
    CMutex m_mutex;
    std::vector<CRequest> m_requests GUARDED_BY(m_mutex);
    std::string m_failure GUARDED_BY(m_mutex);
    bool m_ready GUARDED_BY(m_mutex) = false;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

#endif
