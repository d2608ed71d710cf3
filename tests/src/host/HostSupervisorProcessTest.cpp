// varo-host under a service manager: what it says on the notify socket
// (ready, stopping, the watchdog's pings), and a host started before its
// server. The test is the manager: it binds the socket the host is given.
#include "CHostProcessTest.h"
#include "CMutex.h"
#include "CNatsServer.h"
#include "CThreadState.h"

#include <nats/nats.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using CClock = std::chrono::steady_clock;

// The manager's end of the notify protocol: a datagram socket bound to a
// path, or to an abstract name when `address` begins with '@'; every
// datagram is kept with the time it came.
class CNotifyListener
{
public:
    struct CDatagram
    {
        std::string m_text;
        CClock::time_point m_at;
    };

    explicit CNotifyListener(const std::string& address) : m_address(address)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un at {};
        at.sun_family = AF_UNIX;
        std::string path = address;
        if (path[0] == '@')
            path[0] = '\0';
        std::memcpy(at.sun_path, path.data(), path.size());
        const socklen_t length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '\0' ? 0 : 1));
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&at), length) != 0)
            throw std::runtime_error("cannot bind the notify socket " + address + ": " + std::strerror(errno));
        timeval poll {0, 50 * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &poll, sizeof poll);
        m_thread = std::thread([this] { Receive(); });
    }

    ~CNotifyListener()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    CNotifyListener(const CNotifyListener&) = delete;
    CNotifyListener& operator=(const CNotifyListener&) = delete;

    std::string Setting() const { return "NOTIFY_SOCKET=" + m_address; }

    std::vector<CDatagram> Datagrams()
    {
        CLockGuard lock(m_mutex);
        return m_datagrams;
    }

    // The datagrams that hold `state` ("READY=1" as a line of its own).
    std::vector<CDatagram> With(const std::string& state)
    {
        std::vector<CDatagram> found;
        for (const CDatagram& d : Datagrams())
            if (("\n" + d.m_text + "\n").find("\n" + state + "\n") != std::string::npos)
                found.push_back(d);
        return found;
    }

    // Waits until `count` datagrams hold `state`, for up to `limit`.
    bool WaitFor(const std::string& state, std::size_t count = 1, std::chrono::seconds limit = 30s)
    {
        return WaitUntil([&] { return With(state).size() >= count; }, limit, 5ms);
    }

    std::string Shown()
    {
        std::string shown;
        for (const CDatagram& d : Datagrams())
            shown += "[" + d.m_text + "] ";
        return shown;
    }

private:
    void Receive()
    {
        char buffer[4096];
        while (!m_stop)
        {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                continue;
            CLockGuard lock(m_mutex);
            m_datagrams.push_back({std::string(buffer, static_cast<std::size_t>(n)), CClock::now()});
        }
    }

    std::string m_address;
    int m_fd = -1;
    std::atomic<bool> m_stop {false};
    CMutex m_mutex;
    std::vector<CDatagram> m_datagrams GUARDED_BY(m_mutex);
    std::thread m_thread;
};

// A plain NATS client of the test's own.
class CPeer
{
public:
    explicit CPeer(const std::string& url)
    {
        if (natsConnection_ConnectTo(&m_connection, url.c_str()) != NATS_OK)
            throw std::runtime_error("the test's NATS client cannot connect to " + url);
    }
    ~CPeer() { natsConnection_Destroy(m_connection); }
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;

    // The answer to one request, or "" when none came within `timeoutMs`.
    std::string Request(const std::string& subject, const std::string& text, int timeoutMs = 2000)
    {
        natsMsg* reply = nullptr;
        if (natsConnection_RequestString(&reply, m_connection, subject.c_str(), text.c_str(), timeoutMs) != NATS_OK)
            return "";
        std::string answer(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
        natsMsg_Destroy(reply);
        return answer;
    }

    void Publish(const std::string& subject, const std::string& text)
    {
        natsConnection_PublishString(m_connection, subject.c_str(), text.c_str());
        natsConnection_FlushTimeout(m_connection, 2000);
    }

private:
    natsConnection* m_connection = nullptr;
};

class HostSupervisorProcessTest : public HostProcessTest
{
protected:
    // The bridge with one address, the echo on it, and the flood sink
    // spending `sinkDelayUs` on each message of a second address.
    void WriteConf(int sinkDelayUs = 0)
    {
        std::ofstream(File("cfg.xml")) << "<?xml version=\"1.0\"?>\n<Services><varoSvc><Contact>host tests</Contact>"
                                       << "<Description>the bridge of the supervisor tests</Description>"
                                       << "<ReceiveBuffer>4096</ReceiveBuffer><Subjects>"
                                       << "<Subject Name=\"" << s_echo << "\" RegOpt=\"SHARED\"/>"
                                       << "<Subject Name=\"" << s_sink << "\" RegOpt=\"SUBSCRIBED\"/>"
                                       << "</Subjects></varoSvc></Services>\n";
        HostProcessTest::WriteConf(
            "dynamic varoSvc2 Service_Object * " VARO_SVC_MODULE ":_make_varoSvc2() \"-f " + File("cfg.xml") +
            " -n Services/varoSvc\"\n"
            "dynamic varoEcho Service_Object * " VARO_ECHO_MODULE ":_make_varoEcho() \"-a " +
            std::string(s_echo) + "\"\n"
            "dynamic FloodSink Service_Object * " VARO_FLOOD_SINK ":_make_FloodSink() \"-a " + std::string(s_sink) +
            " -m " + m_marker + " -d " + std::to_string(sinkDelayUs) + "\"\n");
    }

    std::vector<std::string> Environment(const std::string& busUrl, const CNotifyListener& listener,
                                         std::vector<std::string> more = {}) const
    {
        more.insert(more.end(), {"VARO_BUS_URL=" + busUrl, "SITE_NAME=test", "VARO_TRACE=*=1,2",
                                 "VARO_TRACE_FILE=" + File("trace.log"), listener.Setting()});
        return more;
    }

    std::string Trace() const { return ReadFile(File("trace.log")); }
    std::string Shown() const { return "stdout: " + Out() + "\nstderr: " + Err() + "\ntrace: " + Trace(); }

    bool Running() { return m_pid > 0 && waitpid(m_pid, &m_status, WNOHANG) == 0; }

    static constexpr const char* s_echo = "supervised.echo";
    static constexpr const char* s_sink = "supervised.sink";
};

// READY=1 comes once the registrations are in force on the server: a
// request sent the moment it comes is answered. STOPPING=1 comes with the
// signal, before the services close. On the embedded bus only the
// datagrams are checked: no outside client reaches it.
TEST_F(HostSupervisorProcessTest, SaysReadyOnceServingAndStoppingAtTheSignal)
{
    CNatsServer server;
    for (const std::string& bus : {server.Url(), std::string()})
    {
        SCOPED_TRACE(bus.empty() ? "embedded bus" : bus);
        CNotifyListener listener(File(bus.empty() ? "embedded.sock" : "nats.sock"));
        WriteConf();
        Start({"-f", m_conf}, Environment(bus, listener));
        ASSERT_TRUE(listener.WaitFor("READY=1")) << listener.Shown() << "\n" << Shown();
        if (!bus.empty())
        {
            CPeer peer(server.Url());
            EXPECT_EQ(peer.Request(s_echo, "first"), "first") << Shown();
        }
        EXPECT_NE(Out().find("loaded from"), std::string::npos);
        EXPECT_TRUE(listener.With("STOPPING=1").empty()) << listener.Shown();

        ASSERT_EQ(kill(m_pid, SIGTERM), 0);
        EXPECT_EQ(WaitExit(), 0) << Shown();
        const std::vector<CNotifyListener::CDatagram> all = listener.Datagrams();
        ASSERT_EQ(all.size(), 2u) << listener.Shown();
        EXPECT_EQ(all[0].m_text.rfind("READY=1\nSTATUS=serving: 3 service(s), bus: ", 0), 0u) << all[0].m_text;
        EXPECT_EQ(all[1].m_text, "STOPPING=1\nSTATUS=stopping on SIGTERM");
    }
}

// The pings come at half the interval the manager asks for, from the
// reactor thread: a handler that holds it stops them, and they come again
// once it lets go.
TEST_F(HostSupervisorProcessTest, WatchdogPingsAtHalfTheIntervalAndStopWhileAHandlerBlocksTheReactor)
{
    CNatsServer server;
    CNotifyListener listener(File("notify.sock"));
    constexpr auto interval = 400ms;
    constexpr auto block = 1s; // the flood sink's time on each message, the most it takes
    WriteConf(static_cast<int>(std::chrono::microseconds(block).count()));
    Start({"-f", m_conf},
          Environment(server.Url(), listener, {"WATCHDOG_USEC=" + std::to_string(std::chrono::microseconds(interval).count())}));
    ASSERT_TRUE(listener.WaitFor("READY=1")) << Shown();
    ASSERT_TRUE(listener.WaitFor("WATCHDOG=1", 6)) << listener.Shown() << "\n" << Shown();
    std::vector<CNotifyListener::CDatagram> pings = listener.With("WATCHDOG=1");
    for (std::size_t i = 1; i < pings.size(); ++i)
    {
        const auto gap = pings[i].m_at - pings[i - 1].m_at;
        EXPECT_GT(gap, interval / 4) << "ping " << i;
        EXPECT_LT(gap, interval) << "ping " << i;
    }

    // Two messages hold the reactor for twice the block.
    CPeer peer(server.Url());
    const auto sent = CClock::now();
    peer.Publish(s_sink, "one");
    peer.Publish(s_sink, "two");
    auto longestGap = [&] {
        CClock::duration longest {};
        const std::vector<CNotifyListener::CDatagram> all = listener.With("WATCHDOG=1");
        for (std::size_t i = 1; i < all.size(); ++i)
            if (all[i].m_at > sent)
                longest = std::max(longest, all[i].m_at - std::max(all[i - 1].m_at, sent));
        return longest;
    };
    EXPECT_TRUE(WaitUntil([&] { return longestGap() >= block * 3 / 2; }))
        << "the pings went on while a handler held the reactor: " << listener.Shown();
    // And they come again once it lets go.
    const std::size_t after = listener.With("WATCHDOG=1").size();
    EXPECT_TRUE(listener.WaitFor("WATCHDOG=1", after + 2, 10s)) << listener.Shown();

    ASSERT_EQ(kill(m_pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(), 0) << Shown();
}

// A host started before its server: one line per round of attempts, no
// READY while it waits, and once the server is up it registers, serves and
// says READY. The abstract namespace of the notify socket is used here.
TEST_F(HostSupervisorProcessTest, WaitsForAServerThatStartsLaterAndIsReadyOnlyThen)
{
    CNatsServer server;
    server.Stop();
    CNotifyListener listener("@varo-host-test-" + std::to_string(getpid()) + "-wait");
    WriteConf();
    Start({"-f", m_conf}, Environment(server.Url(), listener, {"VARO_BUS_START_WAIT_MS=60000"}));
    const std::string round = " of connect attempts at the start, ";
    auto rounds = [&] {
        const std::string trace = Trace();
        int n = 0;
        for (std::size_t at = trace.find(round); at != std::string::npos; at = trace.find(round, at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return rounds() >= 2; })) << Shown();
    EXPECT_TRUE(Running()) << Shown();
    EXPECT_TRUE(listener.Datagrams().empty()) << listener.Shown();
    EXPECT_NE(Trace().find("round 2 of connect attempts at the start"), std::string::npos) << Trace();
    EXPECT_NE(Trace().find("(VARO_BUS_START_WAIT_MS); trying again"), std::string::npos) << Trace();

    server.Start();
    ASSERT_TRUE(listener.WaitFor("READY=1")) << listener.Shown() << "\n" << Shown();
    CPeer peer(server.Url());
    EXPECT_EQ(peer.Request(s_echo, "late"), "late") << Shown();
    EXPECT_NE(Trace().find("connected to the bus " + server.Url() + " after "), std::string::npos) << Trace();
    EXPECT_EQ(Err(), "") << Shown();

    ASSERT_EQ(kill(m_pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(), 0) << Shown();
}

// A stop signal gives the wait up: the host ends at once, with exit 0,
// having said STOPPING and never READY.
TEST_F(HostSupervisorProcessTest, StopsPromptlyOnSigtermWhileWaitingForTheBus)
{
    const std::string url = "nats://127.0.0.1:" + std::to_string(CNatsServer::FreePort());
    CNotifyListener listener(File("notify.sock"));
    WriteConf();
    Start({"-f", m_conf}, Environment(url, listener, {"VARO_BUS_START_WAIT_MS=-1"}));
    ASSERT_TRUE(WaitUntil([&] { return Trace().find("of connect attempts at the start") != std::string::npos; }))
        << Shown();
    EXPECT_NE(Trace().find("waited of no limit"), std::string::npos) << Trace();
    ASSERT_EQ(kill(m_pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(10s), 0) << Shown();
    EXPECT_NE(Out().find("varo-host: stopped on SIGTERM while starting, before serving"), std::string::npos) << Shown();
    EXPECT_NE(Err().find("the host is stopping, so it waits for the bus no longer"), std::string::npos) << Shown();
    EXPECT_TRUE(listener.With("READY=1").empty()) << listener.Shown();
    EXPECT_EQ(listener.With("STOPPING=1").size(), 1u) << listener.Shown();
}

// Without a wait an unreachable server ends the start at once, as a wait
// that runs out does; a value that is no wait is refused by name.
TEST_F(HostSupervisorProcessTest, AnUnreachableBusExitsTwoWithoutAWaitOrWhenItRunsOut)
{
    const std::string url = "nats://127.0.0.1:" + std::to_string(CNatsServer::FreePort());
    struct CCase
    {
        const char* m_setting; // nullptr: unset
        const char* m_says;
        bool m_waits;          // whether it tried in rounds, each with its level-2 line
    };
    const CCase cases[] = {
        {nullptr, "(check VARO_BUS_URL, the credentials settings, and that the server runs)", false},
        {"0", "(check VARO_BUS_URL, the credentials settings, and that the server runs)", false},
        {"1500", "round(s) of attempts in ", true},
        {"-2", "VARO_BUS_START_WAIT_MS=\"-2\" is not a whole number from -1 to ", false},
        {"soon", "VARO_BUS_START_WAIT_MS=\"soon\" is not a whole number from -1 to ", false},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_setting ? c.m_setting : "unset");
        CNotifyListener listener(File(std::string("notify-") + (c.m_setting ? c.m_setting : "unset") + ".sock"));
        WriteConf();
        std::vector<std::string> more;
        if (c.m_setting)
            more.push_back(std::string("VARO_BUS_START_WAIT_MS=") + c.m_setting);
        std::vector<std::string> environment = Environment(url, listener, more);
        if (!c.m_setting)
            environment.push_back("VARO_BUS_START_WAIT_MS=");
        std::remove(File("trace.log").c_str());
        Start({"-f", m_conf}, environment);
        EXPECT_EQ(WaitExit(), 2) << Shown();
        EXPECT_NE(Err().find(c.m_says), std::string::npos) << Shown();
        int rounds = 0;
        const std::string trace = Trace();
        for (std::size_t at = trace.find("of connect attempts at the start"); at != std::string::npos;
             at = trace.find("of connect attempts at the start", at + 1))
            ++rounds;
        EXPECT_EQ(rounds > 0, c.m_waits) << trace;
        EXPECT_TRUE(listener.Datagrams().empty()) << listener.Shown();
    }
}
} // namespace
