// `varo admin info` and `varo admin stats` against a real varo-host with
// more addresses than one answer can carry: its nats-server takes at most
// 64 KiB a message, and the host's 1,500 addresses make answers of some
// 90 KB (info) and 280 KB (stats).
#include "CChildProcess.h"
#include "CNatsServer.h"
#include "CThreadState.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;

// Even and odd numbers go to different name groups, so each --pattern row must show exactly 750 of
// these.
const int s_addresses = 1500;

// "many.even.0", "many.odd.1", ...
std::string Name(int i) { return std::string("many.") + (i % 2 ? "odd." : "even.") + std::to_string(i); }

// The names that follow `key` in `text`, quoted ("key":"name") or at a
// line's start (a table's first column), of those starting with "many.".
std::multiset<std::string> Shown(const std::string& text, const std::string& key)
{
    // A multiset, so that an address shown twice, for instance at the end of one page and the
    // start of the next, makes the comparison fail instead of vanishing.
    std::multiset<std::string> names;
    // The search resumes one character on, not after the name, so the newline that ends one table
    // row can also serve as the start of the next.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
    {
        const std::size_t start = at + key.size();
        const std::size_t end = text.find_first_of("\" \n", start);
        // Only what follows the key is kept: with the key "\nmany." the row "many.even.0 ..."
        // yields "even.0", and the caller puts "many." back.
        names.insert(text.substr(start, end - start));
    }
    return names;
}

class AdminPagingProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "varo-paging-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer, which then
        // holds the real directory name.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        {
            // The inner block closes the stream, so the whole file is on disk before the host
            // reads it.
            std::ofstream config(m_dir + "/cfg.xml");
            config << "<varoSvc><Contact>paging run</Contact><Description>many addresses</Description>"
                      "<ReceiveBuffer>4096</ReceiveBuffer><Subjects>"
                      "<Subject Name=\"varo.admin\" RegOpt=\"SUBSCRIBED\"/>";
            for (int i = 0; i < s_addresses; ++i)
                config << "<Subject Name=\"" << Name(i) << "\" RegOpt=\"SUBSCRIBED\"/>";
            config << "</Subjects></varoSvc>\n";
        }
        // ACE processes the directives in order, and the gateway refuses to start without the
        // bridge's send handler, so varoSvc2 must come first. The temporary stream is closed at
        // the end of this statement, before the host starts.
        std::ofstream(m_dir + "/svc.conf")
            << "dynamic varoSvc2 Service_Object * " VARO_SVC_MODULE ":_make_varoSvc2() \"-f " << m_dir
            << "/cfg.xml\"\n"
               "dynamic varoAdminGateway Service_Object * " VARO_GATEWAY_MODULE
               ":_make_varoAdminGateway() \"-a varo.admin\"\n";
        // Options already set for the sanitizer are kept and the suppressions appended after a
        // colon; without any, the value is the suppressions alone.
        const char* tsan = std::getenv("TSAN_OPTIONS");
        m_host = std::make_unique<CChildProcess>(
            std::vector<std::string> {VARO_HOST_BINARY, "-f", m_dir + "/svc.conf"},
            std::vector<std::string> {"VARO_BUS_URL=" + m_nats.Url(), "SITE_NAME=pagingtest",
                                      "VARO_TRACE=*=1,2@file:" + m_dir + "/host-trace.log",
                                      std::string("TSAN_OPTIONS=") + (tsan ? std::string(tsan) + ":" : "") +
                                          "suppressions=" VARO_HOST_TSAN_SUPPRESSIONS},
            m_dir + "/host.out", m_dir + "/host.err");
        const auto loaded = [this] { return ReadFile(m_dir + "/host.out").find("loaded from") != std::string::npos; };
        // Also stops waiting when the host has exited, so a failed start is reported at once
        // rather than after 60 seconds; the check below tells the two outcomes apart.
        WaitUntil([&] { return loaded() || !m_host->Running(); }, 60s, 10ms);
        ASSERT_TRUE(loaded()) << "varo-host did not start: " << ReadFile(m_dir + "/host.err");
    }

    void TearDown() override
    {
        // gtest runs TearDown even when an assertion ended SetUp early, in which case there may be
        // no host to stop.
        if (m_host)
        {
            m_host->Signal(SIGTERM);
            EXPECT_EQ(m_host->Wait(30s), 0) << ReadFile(m_dir + "/host.err");
        }
        // The overload with an error code does not throw, so a failed clean-up cannot fail the
        // test.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // Runs the tool to its end and returns its exit code. Each call uses the same two output
    // files, so the results are read into out and m_err before the next one.
    int Varo(std::vector<std::string> args, std::string& out)
    {
        args.insert(args.begin(), VARO_BINARY);
        CChildProcess child(args, {"VARO_BUS_URL=" + m_nats.Url(), "SITE_NAME=pagingtest"}, m_dir + "/varo.out",
                            m_dir + "/varo.err");
        const int code = child.Wait(60s);
        out = ReadFile(m_dir + "/varo.out");
        m_err = ReadFile(m_dir + "/varo.err");
        return code;
    }

    // For ".odd." this gives the 750 odd names, for nullptr all 1500.
    static std::multiset<std::string> Expected(const char* group)
    {
        std::multiset<std::string> names;
        for (int i = 0; i < s_addresses; ++i)
            if (group == nullptr || Name(i).find(group) != std::string::npos)
                names.insert(Name(i));
        return names;
    }

    // Members are destroyed in reverse order, so the server declared first outlives the host
    // process that is connected to it.
    CNatsServer m_nats {"max_payload: 65536"};
    std::string m_dir;
    std::string m_err;
    std::unique_ptr<CChildProcess> m_host;
};
} // namespace

TEST_F(AdminPagingProcessTest, InfoAndStatsShowEveryAddressPageByPage)
{
    struct CCase
    {
        std::vector<std::string> m_args;
        std::string m_key; // what precedes each name in the output
        const char* m_group; // only these names: nullptr for all
    };
    const CCase cases[] = {
        {{"admin", "info"}, "\n", nullptr},
        {{"admin", "info", "--json"}, "\"address\":\"", nullptr},
        {{"admin", "stats"}, "\n", nullptr},
        {{"admin", "stats", "--json"}, "\"address\":\"", nullptr},
        {{"admin", "info", "--json", "--pattern", "many.odd.*"}, "\"address\":\"", ".odd."},
        {{"admin", "stats", "--pattern", "many.even.*"}, "\n", ".even."},
    };
    for (const CCase& c : cases)
    {
        std::string joined;
        for (const std::string& arg : c.m_args)
            joined += " " + arg;
        SCOPED_TRACE(joined);
        std::string out;
        ASSERT_EQ(Varo(c.m_args, out), 0) << out << m_err;
        std::multiset<std::string> names;
        // Including "many." in the key leaves out table headings and the host's own varo.admin
        // address.
        for (const std::string& name : Shown(out, c.m_key + "many."))
            names.insert("many." + name);
        EXPECT_EQ(names, Expected(c.m_group));
        // The size is tested first because the plain rows have only two arguments.
        if (c.m_args.size() > 2 && c.m_args[2] == "--json")
        {
            // However many pages were fetched, they must come out merged into one JSON object, not
            // one per page.
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one object, one line";
        }
    }
}

// A caller that does not page gets, in place of an answer too large to
// send, an error saying so at once.
TEST_F(AdminPagingProcessTest, AnOldFormRequestOverTheLimitIsAnsweredWithAnErrorSayingSo)
{
    // Talks to the bus directly, as the varo tool would page its requests and never reach the
    // limit.
    natsConnection* connection = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&connection, m_nats.Url().c_str()), NATS_OK);
    for (const char* request : {"<varoSvcInfo/>", "<varoSvcStats/>"})
    {
        SCOPED_TRACE(request);
        natsMsg* reply = nullptr;
        ASSERT_EQ(natsConnection_RequestString(&reply, connection, "varo.admin", request, 10000), NATS_OK);
        // Copied with its explicit length before the message that owns the bytes is destroyed.
        const std::string text(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
        natsMsg_Destroy(reply);
        for (const char* part : {"<Code>413</Code>", "<Summary>answer too large</Summary>", " bytes could not be sent",
                                 "larger than the 65536 bytes", "First and Count"})
            EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    }
    natsConnection_Destroy(connection);
}
