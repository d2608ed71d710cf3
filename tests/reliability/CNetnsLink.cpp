/*
 * Builds a private network of two namespaces, runs a nats-server in one of them and measures how
 * requests fare while the link between them is cut. CNetnsLink does all its work through `ip` and
 * `nft` child processes and undoes it in its destructor. CNetnsServer and CNetnsRequester take the
 * server's namespace from a link, which therefore has to be built before them and outlive them.
 * The requester's thread enters that namespace, sends one request after another and records each
 * under a mutex, where AnsweredAfter and Sent read them.
 */
#include "CNetnsLink.h"

#include "CThreadState.h"

#include <nats/nats.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace
{
using namespace std::chrono_literals;

// Names unique to this process and object, short enough for an interface
// name (at most 15 characters).
std::string Stem()
{
    // The counter keeps several links of one process apart, the pid those of different processes.
    // With pid 4194303 the first stem is "vc4194303x0", 11 characters, and 12 with the letter the
    // constructor adds.
    static std::atomic<int> s_count {0};
    return "vc" + std::to_string(::getpid()) + "x" + std::to_string(s_count++);
}

// The full path of a program (the child processes are started without a
// search of PATH); empty when it is not there.
std::string Where(const std::string& program)
{
    // The first directory that holds an executable of this name wins.
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin", "/usr/local/sbin", "/usr/local/bin"})
    {
        const std::string path = std::string(dir) + "/" + program;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

std::string Ip()
{
    // Looked up once per process; an empty result is remembered as well.
    static const std::string s_ip = Where("ip");
    return s_ip;
}

std::string Joined(const std::vector<std::string>& argv)
{
    std::string text;
    for (const auto& word : argv)
        text += (text.empty() ? "" : " ") + word;
    return text;
}
} // namespace

// The cheap checks come first. Only the last one shows whether the kernel allows it, by building a
// complete link.
std::string CNetnsLink::Unavailable()
{
    if (::geteuid() != 0)
        return "it runs only as root: it builds network namespaces and cuts the link between them with nftables";
    for (const char* program : {"ip", "nft", "nats-server"})
        if (Where(program).empty())
            return std::string("the program ") + program + " is missing (scripts/install-deps installs it)";
    try
    {
        // The probe's destructor removes its namespaces again before this function returns.
        const CNetnsLink probe;
    }
    catch (const std::exception& e)
    {
        return std::string("the network namespaces cannot be built here: ") + e.what();
    }
    return {};
}

// The order matters: the namespaces must exist before the veth pair can be placed in them, and the
// pair before its ends get addresses. Any failing command throws out of Run.
CNetnsLink::CNetnsLink() : m_dir("varo-netns", "the output of the namespace commands")
{
    const std::string stem = Stem();
    m_host = stem + "h";
    m_server = stem + "s";
    m_hostEnd = stem + "a";
    m_serverEnd = stem + "b";
    try
    {
        Run({Ip(), "netns", "add", m_host});
        // Set only after the command succeeded, so that Remove deletes just what was made.
        m_hostMade = true;
        Run({Ip(), "netns", "add", m_server});
        m_serverMade = true;
        // Both ends are created directly inside their namespaces, so neither shows up in the
        // caller's own.
        Run({Ip(), "link", "add", m_hostEnd, "netns", m_host, "type", "veth", "peer", "name", m_serverEnd, "netns",
             m_server});
        // A /30 holds exactly two usable addresses, here .1 for the server and .2 for the host, so
        // each end reaches the other without a route being added.
        Run({Ip(), "-n", m_host, "addr", "add", "10.251.0.2/30", "dev", m_hostEnd});
        Run({Ip(), "-n", m_server, "addr", "add", "10.251.0.1/30", "dev", m_serverEnd});
        // A new namespace starts with its loopback down. The requester needs it in the server's
        // namespace, where traffic to the namespace's own address goes over lo.
        for (const std::string* ns : {&m_host, &m_server})
            Run({Ip(), "-n", *ns, "link", "set", "lo", "up"});
        Run({Ip(), "-n", m_host, "link", "set", m_hostEnd, "up"});
        Run({Ip(), "-n", m_server, "link", "set", m_serverEnd, "up"});
    }
    catch (...)
    {
        // The destructor does not run for a constructor that throws.
        Remove();
        throw;
    }
}

CNetnsLink::~CNetnsLink()
{
    Remove();
}

// Serves both the destructor and the failed constructor, so no exception may leave it: one
// escaping the destructor would end the process.
void CNetnsLink::Remove()
{
    // Deleting a namespace takes its end of the veth, and so the pair, along.
    const std::vector<std::pair<bool*, std::string*>> made = {{&m_hostMade, &m_host}, {&m_serverMade, &m_server}};
    // The flag is cleared before the attempt, so a namespace is tried once even if its deletion
    // fails.
    for (const auto& [flag, ns] : made)
        if (*flag)
        {
            *flag = false;
            try
            {
                Run({Ip(), "netns", "delete", *ns});
            }
            catch (const std::exception&)
            {
                // Nothing more to do here; the name stays behind.
            }
        }
}

std::vector<std::string> CNetnsLink::InHost() const
{
    return {Ip(), "netns", "exec", m_host};
}

// The rules match the veth end only, so loopback traffic inside the server's namespace goes on
// during a cut. A second Cut adds to the table already there: Cut(false) does not narrow an
// earlier Cut(true) unless Restore comes between.
void CNetnsLink::Cut(bool bothWays)
{
    // The drop is on the server's side of the link, so that the host's
    // packets leave it as on a live link and vanish on the way: its own
    // stack sees no local refusal, only silence.
    std::ofstream rules(m_dir.File("cut.nft"));
    // What comes in at the server's end is what the host sent; this chain alone makes the one-way
    // cut.
    rules << "table inet varo_cut {\n"
          << "  chain in { type filter hook input priority 0; policy accept; iifname \"" << m_serverEnd
          << "\" drop; }\n";
    // Also drops what the server sends towards the host.
    if (bothWays)
        rules << "  chain out { type filter hook output priority 0; policy accept; oifname \"" << m_serverEnd
              << "\" drop; }\n";
    rules << "}\n";
    // Closed before nft starts, so that it reads the whole file.
    rules.close();
    // nft applies a file as one transaction, so both directions are cut at the same moment.
    Run({Ip(), "netns", "exec", m_server, "nft", "-f", m_dir.File("cut.nft")});
}

// Needs a Cut before it: nft fails when the table does not exist, and Run then throws.
void CNetnsLink::Restore()
{
    Run({Ip(), "netns", "exec", m_server, "nft", "delete", "table", "inet", "varo_cut"});
}

// Every command of a link uses the same two output files, so commands must run one at a time.
void CNetnsLink::Run(const std::vector<std::string>& argv)
{
    CChildProcess command(argv, {}, m_dir.File("command.out"), m_dir.File("command.err"));
    const int code = command.Wait(10s);
    if (code != 0)
        throw std::runtime_error("\"" + Joined(argv) + "\" failed (exit " + std::to_string(code) +
                                 "): " + ReadFile(m_dir.File("command.err")));
}

CNetnsServer::CNetnsServer(const CNetnsLink& link, const std::string& config)
    : m_dir("varo-netns-server", "the nats-server's files")
{
    // The temporary stream is closed at the end of this statement, before the server reads the
    // file.
    std::ofstream(m_dir.File("server.conf")) << config << "\n";
    m_process = std::make_unique<CChildProcess>(
        std::vector<std::string> {Ip(), "netns", "exec", link.ServerNamespace(), "nats-server", "-c",
                                  m_dir.File("server.conf"), "-D", "-a", CNetnsLink::ServerAddress(), "-p",
                                  std::to_string(CNetnsLink::ServerPort())},
        std::vector<std::string> {}, m_dir.File("server.out"), m_dir.File("server.err"));
    // Also ends when the process exits, so a rejected configuration is reported at once and not
    // after 10 s.
    WaitUntil([&] { return Log().find("Server is ready") != std::string::npos || !m_process->Running(); }, 10s,
              10ms);
    if (Log().find("Server is ready") == std::string::npos)
        throw std::runtime_error("the nats-server in the namespace did not start: " + Log());
}

CNetnsServer::~CNetnsServer()
{
    if (m_process->Running())
    {
        // `ip netns exec` replaces itself with the program it runs, so the signal reaches the
        // nats-server itself.
        m_process->Signal(SIGKILL);
        m_process->Wait(10s);
    }
}

CNetnsRequester::CNetnsRequester(const CNetnsLink& link, const std::string& address,
                                 std::chrono::milliseconds timeout)
{
    // The thread gets copies of its arguments, as it runs on after the constructor has returned.
    m_thread = std::thread([this, ns = link.ServerNamespace(), address, timeout] { Run(ns, address, timeout); });
    WaitUntil(
        [this] {
            CLockGuard lock(m_mutex);
            return m_ready || !m_failure.empty();
        },
        10s, 10ms);
    std::string failure;
    {
        CLockGuard lock(m_mutex);
        if (m_ready)
            return;
        failure = m_failure.empty() ? "no connection within 10 s" : m_failure;
        // After a timeout the thread may still connect; it then finds m_stop set and closes the
        // connection without sending.
        m_stop = true;
    }
    // Joined outside the lock, which Run takes too, and before the throw, since destroying a
    // joinable std::thread ends the process.
    m_thread.join();
    throw std::runtime_error("the requester cannot reach the server: " + failure);
}

CNetnsRequester::~CNetnsRequester()
{
    // A request under way is not interrupted, so the join can take as long as its timeout.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void CNetnsRequester::Run(const std::string& ns, const std::string& address, std::chrono::milliseconds timeout)
{
    // The network namespace is the thread's: the connection's socket,
    // opened here, stays in the server's namespace.
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        CLockGuard lock(m_mutex);
        m_failure = "cannot enter the namespace " + ns;
        return;
    }
    ::close(fd);
    natsOptions* opts = nullptr;
    natsConnection* conn = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK)
        s = natsOptions_SetURL(opts, CNetnsLink::ServerUrl().c_str());
    if (s == NATS_OK)
        s = natsConnection_Connect(&conn, opts);
    natsOptions_Destroy(opts);
    {
        CLockGuard lock(m_mutex);
        if (s != NATS_OK)
        {
            m_failure = natsStatus_GetText(s);
            return;
        }
        m_ready = true;
    }
    const Clock::time_point end = Clock::now() + s_longestRun;
    while (!m_stop.load() && Clock::now() < end)
    {
        // An m_answered left at its default value marks a request without an answer.
        CRequest request {Clock::now(), {}};
        natsMsg* reply = nullptr;
        if (natsConnection_RequestString(&reply, conn, address.c_str(), "cut", timeout.count()) == NATS_OK)
        {
            request.m_answered = Clock::now();
            natsMsg_Destroy(reply);
        }
        else
        {
            // A refused request (no responders) comes back at once: the
            // next one waits a little so as not to spin.
            if (Clock::now() - request.m_sent < 10ms)
                std::this_thread::sleep_for(10ms);
        }
        // Recorded only once answered or given up, so a request still under way is in neither
        // AnsweredAfter nor Sent.
        CLockGuard lock(m_mutex);
        m_requests.push_back(request);
    }
    natsConnection_Close(conn);
    natsConnection_Destroy(conn);
}

// Requests without an answer are passed over. If those sent at 100 and 110 ms fail and the one
// sent at 120 ms is answered at 122 ms, a `from` of 100 ms gives 122 ms.
CNetnsRequester::Clock::time_point CNetnsRequester::AnsweredAfter(Clock::time_point from,
                                                                  std::chrono::milliseconds wait)
{
    Clock::time_point answered;
    WaitUntil(
        [&] {
            CLockGuard lock(m_mutex);
            // Sent one after the other: in the order of m_sent.
            auto it = std::lower_bound(m_requests.begin(), m_requests.end(), from,
                                       [](const CRequest& r, Clock::time_point t) { return r.m_sent < t; });
            for (; it != m_requests.end(); ++it)
                if (it->m_answered != Clock::time_point())
                {
                    answered = it->m_answered;
                    return true;
                }
            return false;
        },
        wait, 10ms);
    return answered;
}

// The range is half open, so adjoining ranges count no request twice.
std::pair<std::uint64_t, std::uint64_t> CNetnsRequester::Sent(Clock::time_point from, Clock::time_point to)
{
    std::pair<std::uint64_t, std::uint64_t> counts {0, 0};
    CLockGuard lock(m_mutex);
    for (const CRequest& request : m_requests)
        if (request.m_sent >= from && request.m_sent < to)
            ++(request.m_answered != Clock::time_point() ? counts.first : counts.second);
    return counts;
}
