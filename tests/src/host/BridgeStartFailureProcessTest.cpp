// varo-host whose bridge cannot start, over a nats-server of the test's own:
// what an operator reads first.
#include "CChildProcess.h"
#include "CNatsServer.h"
#include "CThreadState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The bridge with one UNIQUE address, and (unless `bridgeOnly`) the echo on
// it after the bridge, as an operator's svc.conf has them.
std::string WriteConf(const CScratchDir& dir, const std::string& name, bool bridgeOnly)
{
    std::ofstream(dir.File("cfg.xml")) << "<?xml version=\"1.0\"?>\n<Services><varoSvc><Contact>host tests</Contact>"
                                       << "<Description>a bridge that may not start</Description>"
                                       << "<ReceiveBuffer>4096</ReceiveBuffer><Subjects>"
                                       << "<Subject Name=\"held.echo\" RegOpt=\"UNIQUE\"/>"
                                       << "</Subjects></varoSvc></Services>\n";
    std::string conf = "dynamic varoSvc2 Service_Object * " VARO_SVC_MODULE ":_make_varoSvc2() \"-f " +
                       dir.File("cfg.xml") + " -n Services/varoSvc\"\n";
    if (!bridgeOnly)
        conf += "dynamic varoEcho Service_Object * " VARO_ECHO_MODULE ":_make_varoEcho() \"-a held.echo\"\n";
    std::ofstream(dir.File(name)) << conf;
    return dir.File(name);
}

// For each way the bridge fails to start, whether its trace goes to a file
// or to stderr: the first line the host prints names the bridge's cause, and
// the echo after it says that the bridge did not start instead of blaming
// its own configuration.
TEST(BridgeStartFailureProcessTest, TheFirstLineNamesTheBridgesCause)
{
    CNatsServer server("authorization { user: op, password: right }");
    const std::string port = std::to_string(server.Port());
    const std::string good = "nats://op:right@127.0.0.1:" + port;
    CScratchDir dir("varo-start-failure", "the start failure test's files");
    const std::string conf = WriteConf(dir, "svc.conf", false);

    // Holds the UNIQUE address, for the case that finds it held.
    CChildProcess holder({VARO_HOST_BINARY, "-f", WriteConf(dir, "holder.conf", true)},
                         {"VARO_BUS_URL=" + good, "SITE_NAME=test", "VARO_TRACE_FILE=" + dir.File("holder.log")},
                         dir.File("holder.out"), dir.File("holder.err"));
    WaitUntil(
        [&] { return ReadFile(dir.File("holder.out")).find("loaded from") != std::string::npos || !holder.Running(); },
        30s, 10ms);
    ASSERT_NE(ReadFile(dir.File("holder.out")).find("loaded from"), std::string::npos)
        << "the holder of the UNIQUE address did not start: " << ReadFile(dir.File("holder.err"));

    struct CCase
    {
        const char* m_name;
        std::string m_url;
        std::string m_cause;
    };
    const CCase cases[] = {
        {"wrong credentials", "nats://op:wrong@127.0.0.1:" + port, "Authentication Violation"},
        {"a UNIQUE address held by another host", good, "the UNIQUE address \"held.echo\" is held by another client"},
        {"the bus unreachable", "nats://127.0.0.1:" + std::to_string(CNatsServer::FreePort()),
         "No server available for connection"},
    };
    for (const CCase& c : cases)
        for (const bool traceToFile : {true, false})
        {
            SCOPED_TRACE(std::string(c.m_name) + (traceToFile ? ", trace to a file" : ", trace to stderr"));
            std::vector<std::string> settings = {"VARO_BUS_URL=" + c.m_url, "SITE_NAME=test", "VARO_TRACE=*=1,2"};
            settings.push_back(traceToFile ? "VARO_TRACE_FILE=" + dir.File("trace.log") : "VARO_TRACE_FILE");
            CChildProcess host({VARO_HOST_BINARY, "-f", conf}, settings, dir.File("out.txt"), dir.File("err.txt"));
            EXPECT_EQ(host.Wait(60s), 2);
            const std::string out = ReadFile(dir.File("out.txt"));
            const std::string err = ReadFile(dir.File("err.txt"));
            EXPECT_EQ(out, "");
            const std::vector<std::string> lines = Lines(err);
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.front().find(c.m_cause), std::string::npos) << err;
            if (traceToFile)
            {
                EXPECT_EQ(lines.front().rfind("varo-host: service 'varoSvc2' (" + conf + " line 1) failed to load", 0),
                          0u)
                    << err;
            }
            // The echo's line comes after the bridge's cause, in every case.
            const std::string::size_type cause = err.find("varo-host: service 'varoSvc2'");
            const std::string::size_type echo =
                err.find("varo-host: service 'varoEcho' (" + conf +
                         " line 2) failed to load too: the bridge (varoSvc2) did not start, so nothing registered "
                         "'held.echo'");
            ASSERT_NE(cause, std::string::npos) << err;
            ASSERT_NE(echo, std::string::npos) << err;
            EXPECT_LT(cause, echo) << err;
            EXPECT_EQ(err.find("list it under Subjects"), std::string::npos) << err;
        }
}
} // namespace
