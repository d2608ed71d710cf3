// varo-host with the bridge loaded, over a nats-server of the test's own:
// how it stops under a flood.
#include "CHostProcessTest.h"
#include "CNatsServer.h"

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace
{
using namespace std::chrono_literals;

// Publishes on one subject as fast as the server takes it, from a plain
// NATS client, until stopped.
class CFlood
{
public:
    CFlood(const std::string& url, const std::string& subject) : m_subject(subject)
    {
        if (natsConnection_ConnectTo(&m_connection, url.c_str()) != NATS_OK)
            throw std::runtime_error("the flood's NATS client cannot connect to " + url);
        m_thread = std::thread([this] { Run(); });
    }
    ~CFlood()
    {
        m_stop = true;
        m_thread.join();
        natsConnection_Destroy(m_connection);
    }
    CFlood(const CFlood&) = delete;
    CFlood& operator=(const CFlood&) = delete;

    long Sent() const { return m_sent.load(); }

private:
    void Run()
    {
        while (!m_stop)
        {
            // A flush after each burst keeps the flood at what the server
            // passes on, instead of what this client can buffer.
            for (int i = 0; i < 1000; ++i)
                if (natsConnection_PublishString(m_connection, m_subject.c_str(), "flood") == NATS_OK)
                    ++m_sent;
            natsConnection_FlushTimeout(m_connection, 1000);
        }
    }

    std::string m_subject;
    natsConnection* m_connection = nullptr;
    std::atomic<bool> m_stop {false};
    std::atomic<long> m_sent {0};
    std::thread m_thread;
};

class HostBridgeProcessTest : public HostProcessTest
{
protected:
    // svc.conf with the bridge, its configuration taking `address`, and
    // the flood sink spending `delayUs` on each message of it (none when
    // negative).
    void WriteBridgeConf(const std::string& address, int delayUs)
    {
        std::ofstream(File("cfg.xml")) << "<?xml version=\"1.0\"?>\n<Services><varoSvc><Contact>host tests</Contact>"
                                       << "<Description>the bridge of the host's process tests</Description>"
                                       << "<ReceiveBuffer>4096</ReceiveBuffer><Subjects>"
                                       << "<Subject Name=\"" << address << "\" RegOpt=\"SUBSCRIBED\"/>"
                                       << "</Subjects></varoSvc></Services>\n";
        std::string conf = "dynamic varoSvc2 Service_Object * " VARO_SVC_MODULE ":_make_varoSvc2() \"-f " +
                           File("cfg.xml") + " -n Services/varoSvc\"\n";
        if (delayUs >= 0)
            conf += "dynamic FloodSink Service_Object * " VARO_FLOOD_SINK ":_make_FloodSink() \"-a " + address + " -m " +
                    m_marker + " -d " + std::to_string(delayUs) + "\"\n";
        WriteConf(conf);
    }

    bool WaitForMarker(const std::string& line, std::chrono::seconds limit)
    {
        return WaitUntil([&] { return Marker().find(line + "\n") != std::string::npos; }, limit, 10ms);
    }

    std::vector<std::string> BusEnvironment(const CNatsServer& server) const
    {
        return {"VARO_BUS_URL=" + server.Url(), "SITE_NAME=test", "VARO_TRACE=*=1,2",
                "VARO_TRACE_FILE=" + File("trace.log")};
    }
};

// The stop timeout of the flood test. A sanitized host reads its backlog
// ten times slower: a timing of the sanitizer, not of the stop.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const char* const s_floodStopTimeout = "10";
#else
const char* const s_floodStopTimeout = "2";
#endif

TEST_F(HostBridgeProcessTest, StopsWithinTheStopTimeoutUnderAFloodAndCountsWhatItDrops)
{
    CNatsServer server;
    WriteBridgeConf("flood.in", 50);
    // The close of the bus connection waits behind the flood for the
    // server to confirm what was sent last; a connect timeout far beyond the
    // stop timeout leaves only the stop's own bound on that wait.
    std::vector<std::string> environment = BusEnvironment(server);
    environment.push_back("VARO_BUS_CONNECT_TIMEOUT_MS=30000");
    // No share of the stop for a drain: the service is suspended while the
    // flood goes on, so arrivals are left for fini to count however fast
    // the sink is on a loaded machine (a drain could take them all, and
    // the drain has tests of its own).
    Start({"-f", m_conf, "--stop-timeout", s_floodStopTimeout, "--drain-share", "0"}, environment);
    ASSERT_TRUE(WaitUntilServing()) << "stdout: " << Out() << "\nstderr: " << Err()
                                    << "\ntrace: " << ReadFile(File("trace.log"));

    CFlood flood(server.Url(), "flood.in");
    ASSERT_TRUE(WaitForMarker("busy", 30s)) << "the flood did not reach the sink; sent " << flood.Sent()
                                            << ", stderr: " << Err() << "\ntrace: " << ReadFile(File("trace.log"));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(m_pid, SIGTERM), 0);
    // The host's own watchdog ends it with 3 when the stop is not done
    // within the stop timeout; the bound here only keeps the test from
    // hanging on a stop that never ends.
    const int exitCode = WaitExit(20s);
    const auto stopMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count();
    RecordProperty("stop_ms", static_cast<int>(stopMs));
    std::printf("stop under a flood took %lld ms (stop timeout %s s), %ld messages published\n",
                static_cast<long long>(stopMs), s_floodStopTimeout, flood.Sent());
    EXPECT_EQ(exitCode, 0) << "stop took " << stopMs << " ms; stderr: " << Err();
    EXPECT_NE(Out().find("stopped on SIGTERM, 2 service(s) closed"), std::string::npos) << Out();
    EXPECT_NE(Marker().find("\nfini "), std::string::npos) << Marker();
    EXPECT_NE(ReadFile(File("trace.log")).find("arrival(s) not dispatched: dropped at the stop"), std::string::npos)
        << ReadFile(File("trace.log"));
}

// A server that does not confirm the host's last messages (here: paused)
// costs the stop what was not confirmed, not the stop itself: the close
// waits only within the stop timeout however long the connect timeout.
// The close's wait takes half of what is left of the stop; the stop
// timeout leaves the other half for the rest of the stop, enough on a
// loaded machine under a sanitizer, and stays far below the connect
// timeout and the wait here.
TEST_F(HostBridgeProcessTest, StopsInTimeWhenTheServerDoesNotConfirmTheClose)
{
    CNatsServer server;
    WriteBridgeConf("quiet.in", -1);
    std::vector<std::string> environment = BusEnvironment(server);
    environment.push_back("VARO_BUS_CONNECT_TIMEOUT_MS=30000");
    Start({"-f", m_conf, "--stop-timeout", "6"}, environment);
    ASSERT_TRUE(WaitUntilServing()) << "stdout: " << Out() << "\nstderr: " << Err()
                                    << "\ntrace: " << ReadFile(File("trace.log"));
    server.Signal(SIGSTOP);
    struct CResume
    {
        const CNatsServer& m_server;
        ~CResume() { m_server.Signal(SIGCONT); }
    } resume {server};
    ASSERT_EQ(kill(m_pid, SIGTERM), 0);
    const int exitCode = WaitExit(20s);
    EXPECT_EQ(exitCode, 0) << "stderr: " << Err() << "\ntrace: " << ReadFile(File("trace.log"));
    EXPECT_NE(Out().find("stopped on SIGTERM, 1 service(s) closed"), std::string::npos) << Out();
    EXPECT_NE(ReadFile(File("trace.log")).find("the server did not confirm them within"), std::string::npos)
        << ReadFile(File("trace.log"));
}

// A configured address too long for the bus: with the server's limit the
// service refuses it and the host does not start; with a limit set above
// the server's the line goes out, the server closes the connection for good,
// and the host ends with 5 for a supervisor to start it again.
TEST_F(HostBridgeProcessTest, AnAddressTooLongForTheBusStopsTheHostNonZero)
{
    struct CCase
    {
        const char* m_name;
        const char* m_limit; // VARO_BUS_MAX_CONTROL_LINE, or null for the default
        int m_exit;
        const char* m_stderr;
        const char* m_trace;
    };
    const CCase cases[] = {
        {"refused at the registration", nullptr, 2, "failed to load", "limit of 4096 bytes (VARO_BUS_MAX_CONTROL_LINE"},
        {"the server closes the connection", "65536", 5,
         "the bus is lost for good: the connection to nats://127.0.0.1:", "is closed for good"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        CNatsServer server;
        // The bridge alone: the sink's arguments cannot take such an address.
        WriteBridgeConf(std::string(5000, 'c'), -1);
        std::vector<std::string> environment = BusEnvironment(server);
        if (c.m_limit)
            environment.push_back(std::string("VARO_BUS_MAX_CONTROL_LINE=") + c.m_limit);
        Start({"-f", m_conf, "--stop-timeout", "10"}, environment);
        EXPECT_EQ(WaitExit(30s), c.m_exit) << "stdout: " << Out() << "\nstderr: " << Err();
        EXPECT_NE(Err().find(c.m_stderr), std::string::npos) << Err();
        const std::string trace = ReadFile(File("trace.log"));
        EXPECT_NE(trace.find(c.m_trace), std::string::npos) << trace;
    }
}
} // namespace

namespace
{
// True once `path` exists and holds `fragment`.
bool WaitForFile(const std::string& path, const std::string& fragment, std::chrono::seconds limit)
{
    return WaitUntil(
        [&] { return std::filesystem::exists(path) && ReadFile(path).find(fragment) != std::string::npos; }, limit,
        10ms);
}

// The first line names the bus the services use, without its credentials.
TEST_F(HostBridgeProcessTest, TheLoadedLineNamesTheBus)
{
    CNatsServer server;
    const std::string port = server.Url().substr(server.Url().rfind(':') + 1);
    struct CCase
    {
        std::string m_url;
        std::string m_shown;
    };
    const CCase cases[] = {{"", "embedded in-process bus"},
                           {"nats://operator:s3cret@127.0.0.1:" + port, "nats://127.0.0.1:" + port}};
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_url);
        WriteBridgeConf("named.in", 0);
        Start({"-f", m_conf}, {"VARO_BUS_URL=" + c.m_url, "SITE_NAME=test"});
        ASSERT_TRUE(WaitUntilServing()) << "stdout: " << Out() << "\nstderr: " << Err();
        EXPECT_EQ(Out(), "varo-host: 2 service(s) loaded from " + m_conf + ", bus: " + c.m_shown + "\n");
        EXPECT_EQ(Out().find("s3cret"), std::string::npos);
        ASSERT_EQ(kill(m_pid, SIGTERM), 0);
        EXPECT_EQ(WaitExit(), 0) << Err();
    }
}

// Log rotation as logrotate does it without copytruncate: move the file
// away, SIGHUP, and the lines from then on go to a new file of the old name.
TEST_F(HostBridgeProcessTest, SighupReopensTheTraceFiles)
{
    WriteBridgeConf("rotate.in", 0);
    const std::string trace = File("trace.log");
    const std::string rotated = File("trace.log.1");
    Start({"-f", m_conf}, {"VARO_BUS_URL=", "SITE_NAME=test", "VARO_TRACE=*=1,2;SystemTrace=1,2,10",
                           "VARO_TRACE_FILE=" + trace});
    ASSERT_TRUE(WaitUntilServing()) << "stdout: " << Out() << "\nstderr: " << Err() << "\ntrace: " << ReadFile(trace);
    ASSERT_TRUE(WaitForFile(trace, "notification thread starting up", 10s)) << ReadFile(trace);
    ASSERT_EQ(std::rename(trace.c_str(), rotated.c_str()), 0);

    ASSERT_EQ(kill(m_pid, SIGHUP), 0);
    ASSERT_TRUE(WaitForFile(trace, "", 10s)) << "no new " << trace << " after SIGHUP; stderr: " << Err();
    ASSERT_EQ(kill(m_pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(), 0) << Err();

    const std::string before = ReadFile(rotated);
    const std::string after = ReadFile(trace);
    EXPECT_NE(before.find("notification thread starting up"), std::string::npos) << before;
    EXPECT_EQ(before.find("orderly shutdown"), std::string::npos) << before;
    EXPECT_NE(after.find("varoSvc orderly shutdown"), std::string::npos) << after;
    EXPECT_EQ(after.find("starting up"), std::string::npos) << after;
    EXPECT_EQ(Err(), "");
}
} // namespace
