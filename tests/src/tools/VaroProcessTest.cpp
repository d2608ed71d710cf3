// The varo binary, command by command, against a real varo-host that runs
// varoSvc2, the echo component and the admin gateway on a nats-server of
// the test's own. One server and one host serve the whole suite.
#include "CChildProcess.h"
#include "CJsonText.h"
#include "CNatsServer.h"
#include "CThreadState.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using namespace std::chrono_literals;

// The value goes into right.token and into the host's VARO_ADMIN_TOKEN, and is later searched for
// in the host's trace and output files. It must therefore stay a string that nothing else in those
// files would contain by chance.
const char* const s_token = "cli-test-token-7f3a";

// What is left of a finished varo process: its exit status and the full text of both output
// streams, read from files after the process has ended.
struct CRun
{
    // The tests tell the outcomes apart by number: 0 for success, 1 for a usage fault, 2 for a bus
    // failure, 3 for a request that timed out, 4 for a refused admin command and 5 for an address
    // nobody serves.
    int m_code;
    std::string m_out;
    std::string m_err;
};

// True when the first newline is also the last character: "a\n" passes, while "a" and "a\nb\n"
// fail. The test for empty text is needed because find would give npos and size() - 1 would wrap
// to the same value, so empty output would count as one line.
bool CountLinesIsOne(const std::string& text)
{
    return !text.empty() && text.find('\n') == text.size() - 1;
}

// The fixture starts the server and the host once, keeps them in static members, and gives the
// tests helpers that run varo against them. Varo runs a command to its end, Start leaves it
// running, and StartListener also waits until it listens. The children write to files in s_dir
// named after the helper's name argument, so two children alive at the same time need different
// names. What a test registers in the host remains there for later tests in the same process
// unless it is unregistered.
class VaroProcessTest : public ::testing::Test
{
protected:
    // The order matters: the directory comes first because the files go there, then the server
    // because the host's settings need its URL, then the configuration files because the host is
    // started with them.
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer of its
        // own. The finished name is copied to s_dir after the call has succeeded.
        std::string pattern = (std::filesystem::temp_directory_path() / "varo-cli-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        s_dir = pattern;
        s_nats = std::make_unique<CNatsServer>();
        // The stream is a temporary, destroyed at the end of the statement, so the file is flushed
        // and closed before the host is started and can read it. The same holds for the other
        // files written here.
        std::ofstream(s_dir + "/cfg.xml")
            << "<varoSvc><Contact>cli tests</Contact><Description>varo client tests</Description>"
               "<ReceiveBuffer>4096</ReceiveBuffer><Subjects>"
               "<Subject Name=\"varo.admin\" RegOpt=\"SUBSCRIBED\"/>"
               "<Subject Name=\"varo.test.echo\" RegOpt=\"SUBSCRIBED\"/>"
               "</Subjects></varoSvc>\n";
        // Service configurator directives for the three components. The addresses given with -a
        // must match the subjects in cfg.xml and those the tests use: varo.test.echo for requests
        // and varo.admin for admin commands.
        std::ofstream(s_dir + "/svc.conf")
            << "dynamic varoSvc2 Service_Object * " VARO_SVC_MODULE ":_make_varoSvc2() \"-f " << s_dir
            << "/cfg.xml\"\n"
               "dynamic varoEcho Service_Object * " VARO_ECHO_MODULE ":_make_varoEcho() \"-a varo.test.echo\"\n"
               "dynamic varoAdminGateway Service_Object * " VARO_GATEWAY_MODULE
               ":_make_varoAdminGateway() \"-a varo.admin\"\n";
        // The file ends with a newline that is not in the host's setting. The tests expect this
        // file to be accepted, so the newline must not count as part of the token.
        std::ofstream(s_dir + "/right.token") << s_token << "\n";
        std::ofstream(s_dir + "/wrong.token") << "not-the-token\n";

        // The host gets the token through its environment, and its trace goes to a file in s_dir,
        // so that the token test can search the trace afterwards. The files host.out and host.err
        // are also read by the start-up check below.
        s_host = std::make_unique<CChildProcess>(
            std::vector<std::string> {VARO_HOST_BINARY, "-f", s_dir + "/svc.conf"},
            std::vector<std::string> {"VARO_BUS_URL=" + s_nats->Url(), "SITE_NAME=clitest",
                                      std::string("VARO_ADMIN_TOKEN=") + s_token,
                                      "VARO_TRACE=*=1,2@file:" + s_dir + "/host-trace.log", TsanOptions()},
            s_dir + "/host.out", s_dir + "/host.err");
        const auto loaded = [] { return ReadFile(s_dir + "/host.out").find("loaded from") != std::string::npos; };
        // The wait also ends when the host exits, so a host that fails at once does not cost the
        // full 30 seconds. This assertion then covers a host that hangs, and the next one a host
        // that ended without the expected line.
        ASSERT_TRUE(WaitUntil([&] { return loaded() || !s_host->Running(); }, 30s, 10ms)) << "varo-host did not start";
        ASSERT_TRUE(loaded()) << "varo-host ended: " << ReadFile(s_dir + "/host.err");
    }

    static void TearDownTestSuite()
    {
        // A failed assertion in the set-up can leave the suite without a host, and the tear-down
        // still runs, so the pointer is tested first.
        if (s_host)
        {
            s_host->Signal(SIGTERM);
            // SIGTERM must give an orderly end with status 0. The wait comes before the directory
            // is removed because host.err is the message of a failure.
            EXPECT_EQ(s_host->Wait(30s), 0) << ReadFile(s_dir + "/host.err");
        }
        // The host goes before the server, so that it does not lose its bus while it is still
        // shutting down.
        s_host.reset();
        s_nats.reset();
        // With an error_code, remove_all reports a failure there instead of throwing out of the
        // tear-down.
        std::error_code ignored;
        std::filesystem::remove_all(s_dir, ignored);
    }

    // The host's ACE lock-order suppression, for builds with ThreadSanitizer.
    static std::string TsanOptions()
    {
        // Options already set are kept and the suppression is appended after a colon:
        // "halt_on_error=1" becomes "TSAN_OPTIONS=halt_on_error=1:suppressions=" and the path.
        // Without the old value, a setting made for the whole test run would be lost for the host.
        const char* old = std::getenv("TSAN_OPTIONS");
        return std::string("TSAN_OPTIONS=") + (old ? std::string(old) + ":" : "") +
               "suppressions=" VARO_HOST_TSAN_SUPPRESSIONS;
    }

    // Completes the environment entries of a varo child. The suite's server is added unless the
    // test names VARO_BUS_URL itself, so most tests need not mention the bus, and those about a
    // wrong or absent URL can replace it.
    static std::vector<std::string> Settings(std::vector<std::string> extra = {})
    {
        bool hasUrl = false;
        // Both forms count as naming the URL: "VARO_BUS_URL=..." sets another one, and the bare
        // name lets a test run varo without the suite's URL. The equals sign in the prefix keeps a
        // longer variable name from matching.
        for (const std::string& s : extra)
            hasUrl = hasUrl || s == "VARO_BUS_URL" || s.rfind("VARO_BUS_URL=", 0) == 0;
        if (!hasUrl)
            extra.push_back("VARO_BUS_URL=" + s_nats->Url());
        extra.push_back("SITE_NAME=clitest");
        return extra;
    }

    // Puts the binary in front of the arguments and returns without waiting, so the caller owns
    // the child and must signal it or wait for it. The name selects the output files: "varo",
    // "listen" and "request" are kept apart because such children run side by side.
    std::unique_ptr<CChildProcess> Start(std::vector<std::string> args, const std::string& name,
                                         std::vector<std::string> settings = {}, const std::string& inFile = {})
    {
        args.insert(args.begin(), VARO_BINARY);
        return std::make_unique<CChildProcess>(args, Settings(std::move(settings)), s_dir + "/" + name + ".out",
                                               s_dir + "/" + name + ".err", inFile);
    }

    // Runs one command to its end and then reads its files, so the output is complete. Calls
    // follow one another and share the name "varo", so the files on disk belong to the latest call
    // while earlier results live on in their CRun.
    CRun Varo(std::vector<std::string> args, std::vector<std::string> settings = {}, const std::string& inFile = {})
    {
        auto child = Start(std::move(args), "varo", std::move(settings), inFile);
        // The 20 seconds are shorter than the 60-second timeouts some tests pass to varo, so a
        // command that wrongly waits out such a timeout cannot finish within this wait.
        const int code = child->Wait(20s);
        return {code, ReadFile(s_dir + "/varo.out"), ReadFile(s_dir + "/varo.err")};
    }

    // A listener started in the background, once it has registered.
    std::unique_ptr<CChildProcess> StartListener(std::vector<std::string> args, std::vector<std::string> settings = {})
    {
        args.insert(args.begin(), "listen");
        auto child = Start(std::move(args), "listen", std::move(settings));
        // Readiness is read from standard error, while the received messages go to standard
        // output. A message sent before the subscription exists would be lost, so tests must not
        // send until this line has appeared.
        const auto listening = [] { return ReadFile(s_dir + "/listen.err").find("listening on") != std::string::npos; };
        // The second listening() is needed because the wait also ends when the child exits.
        // ADD_FAILURE is used since a fatal assertion cannot stand in a function that returns a
        // value; the child is returned in either case.
        if (!WaitUntil([&] { return listening() || !child->Running(); }, 10s, 5ms) || !listening())
            ADD_FAILURE() << "varo listen did not register: " << ReadFile(s_dir + "/listen.err");
        return child;
    }

    // Reads whatever the listener has written so far. For the complete output, wait for the
    // listener to end first.
    static std::string ListenOutput() { return ReadFile(s_dir + "/listen.out"); }

    static std::string s_dir;
    static std::unique_ptr<CNatsServer> s_nats;
    static std::unique_ptr<CChildProcess> s_host;
};

std::string VaroProcessTest::s_dir;
std::unique_ptr<CNatsServer> VaroProcessTest::s_nats;
std::unique_ptr<CChildProcess> VaroProcessTest::s_host;

TEST_F(VaroProcessTest, SendAndPublishReachAListenerWithEveryField)
{
    // With --count 2 the listener ends by itself after both messages, so waiting for it also
    // guarantees that its output is complete.
    auto listener = StartListener({"varo.test.sink", "--count", "2"});
    CRun sent = Varo({"send", "varo.test.sink", "hello", "--attribute", "K=V", "--reply", "varo.test.back"});
    EXPECT_EQ(sent.m_code, 0) << sent.m_err;
    CRun published = Varo({"publish", "varo.test.sink", "world"});
    EXPECT_EQ(published.m_code, 0) << published.m_err;
    EXPECT_EQ(listener->Wait(10s), 0) << ReadFile(s_dir + "/listen.err");

    const std::string out = ListenOutput();
    // The whole block is matched in one string, which fixes the order of the fields and the empty
    // line that closes a message.
    EXPECT_NE(out.find("destination: varo.test.sink\nreply: varo.test.back\nattribute K: V\ncontents: hello\n\n"),
              std::string::npos)
        << out;
    // Without --reply the line is still printed, with an empty value, and without attributes there
    // is no attribute line between reply and contents.
    EXPECT_NE(out.find("destination: varo.test.sink\nreply: \ncontents: world\n\n"), std::string::npos) << out;
}

TEST_F(VaroProcessTest, ListenEndsCleanlyOnTheStopSignals)
{
    // No --count is given, so the signal is what ends the listener. A new one is started for the
    // second signal.
    for (int signal : {SIGINT, SIGTERM})
    {
        auto listener = StartListener({"varo.test.quiet", "--option", "SHARED"});
        listener->Signal(signal);
        EXPECT_EQ(listener->Wait(10s), 0) << "signal " << signal << ": " << ReadFile(s_dir + "/listen.err");
    }
}

TEST_F(VaroProcessTest, RequestPrintsTheReplyOfTheEchoComponent)
{
    CRun run = Varo({"request", "varo.test.echo", "ping-1", "--timeout", "10"});
    EXPECT_EQ(run.m_code, 0) << run.m_err;
    // The request carried no newline; the one expected here is added when the reply is printed.
    EXPECT_EQ(run.m_out, "ping-1\n");
}

// An address the bus cannot carry (its protocol line would pass the
// server's 4096 bytes) is refused where it enters, with the limit named,
// and the host stays on the bus.
TEST_F(VaroProcessTest, AnAddressTooLongForTheBusIsRefusedAndTheHostStaysOnTheBus)
{
    // The address alone, at 5005 characters, is beyond 4096, whatever the verb and the other
    // fields add to the line.
    const std::string address(5005, 'a');
    // The admin command carries the right token, so its refusal cannot be put down to a missing or
    // wrong one.
    const std::vector<std::vector<std::string>> commands = {
        {"send", address, "hello"},
        {"publish", address, "hello"},
        {"listen", address},
        {"admin", "--token-file", s_dir + "/right.token", "register", address, "SUBSCRIBED", "varo.test.aliases"},
    };
    for (const auto& command : commands)
    {
        CRun run = Varo(command);
        EXPECT_NE(run.m_code, 0) << command[0] << ": " << run.m_err;
        EXPECT_NE(run.m_err.find("4096"), std::string::npos) << command[0] << ": " << run.m_err;
    }
    // A round trip through the echo component proves that the host is still connected and serving
    // after the refusals.
    CRun echo = Varo({"request", "varo.test.echo", "still there", "--timeout", "10"});
    EXPECT_EQ(echo.m_code, 0) << echo.m_err;
    EXPECT_EQ(echo.m_out, "still there\n");
}

// With the client's line limit set above the server's, the long line goes
// out and the server closes the connection on it: the message never
// arrives, and the command must say so instead of ending with 0.
TEST_F(VaroProcessTest, AMessageTheServerDropsWithTheConnectionIsABusFailure)
{
    const std::string address(5005, 'a');
    // The second member is the verb expected in the message. A request fails while its message is
    // being sent, so its error says "cannot send" as well.
    const std::pair<const char*, const char*> cases[] = {{"send", "send"}, {"publish", "publish"}, {"request", "send"}};
    for (const auto& [command, verb] : cases)
    {
        CRun run = Varo({command, address, "hello"}, {"VARO_BUS_MAX_CONTROL_LINE=65536"});
        EXPECT_EQ(run.m_code, 2) << command << ": " << run.m_err;
        // The bus's own lines on the lost connection come first; the reason
        // is the last line.
        const std::size_t last = run.m_err.rfind('\n', run.m_err.size() > 1 ? run.m_err.size() - 2 : 0);
        // The search for the previous newline starts before the final one. For "a\nb\n" it starts
        // at index 2, finds index 1 and leaves "b\n". With a single line nothing is found, and the
        // text is taken from the start.
        const std::string reason = run.m_err.substr(last == std::string::npos ? 0 : last + 1);
        // The address consists of the letter a alone, so "aaa" is enough to recognise it. A result
        // of 0 from rfind with position 0 means that the line begins with this text.
        EXPECT_EQ(reason.rfind(std::string("varo: cannot ") + verb + " to aaa", 0), 0u) << command << ": " << reason;
        EXPECT_NE(reason.find("were not confirmed"), std::string::npos) << command << ": " << reason;
        EXPECT_NE(reason.find(s_nats->Url()), std::string::npos) << command << ": " << reason;
    }
}

// A listener that takes the request and never answers: the requester
// waits out its timeout.
TEST_F(VaroProcessTest, RequestWithoutAnswerTimesOut)
{
    auto listener = StartListener({"varo.test.mute", "--option", "SHARED"});
    CRun run = Varo({"request", "varo.test.mute", "x", "--timeout", "0.3"});
    // Status 3 differs from the 5 of an address nobody serves: here a subscriber exists, so the
    // server has no absence to report and the timeout decides.
    EXPECT_EQ(run.m_code, 3);
    EXPECT_TRUE(CountLinesIsOne(run.m_err)) << run.m_err;
    EXPECT_NE(run.m_err.find("no reply from varo.test.mute"), std::string::npos) << run.m_err;
    listener->Signal(SIGTERM);
    EXPECT_EQ(listener->Wait(10s), 0);
}

// Nobody registered: the server says so, and varo with it, at once and
// with a status of its own, for a request and for an admin command alike.
TEST_F(VaroProcessTest, ARequestNobodyServesSaysSoAtOnce)
{
    for (const std::vector<std::string>& line :
         {std::vector<std::string> {"request", "varo.test.nobody", "x", "--timeout", "60"},
          std::vector<std::string> {"admin", "--admin-address", "varo.test.nogateway", "stats", "-t", "60"}})
    {
        const auto started = std::chrono::steady_clock::now();
        CRun run = Varo(line);
        EXPECT_EQ(run.m_code, 5) << line[0] << ": " << run.m_err;
        // The limit lies well below the 60 seconds given on both command lines, so passing it
        // shows that the answer did not come from the timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "it waited out its timeout";
        EXPECT_TRUE(CountLinesIsOne(run.m_err)) << run.m_err;
        // The text stops at "no" because it has to match both varo.test.nobody and
        // varo.test.nogateway.
        EXPECT_NE(run.m_err.find("nobody serves varo.test.no"), std::string::npos) << run.m_err;
    }
}

// A listener that never answers holds the request open; the signal must
// end the wait at once, long before --timeout.
TEST_F(VaroProcessTest, AWaitingRequestEndsOnTheStopSignals)
{
    for (int signal : {SIGINT, SIGTERM})
    {
        auto listener = StartListener({"varo.test.silent", "--option", "SHARED"});
        // Started under its own name because the listener is alive at the same time, and with
        // Start rather than Varo because the test must act while the request is waiting.
        auto request = Start({"request", "varo.test.silent", "hold", "--timeout", "120"}, "request");
        // Once the listener has printed the contents, the request has been sent and its wait is
        // what the signal meets. A signal sent earlier could hit varo during start-up and test
        // something else.
        ASSERT_TRUE(WaitUntil([] { return ListenOutput().find("contents: hold") != std::string::npos; }))
            << "the request did not reach the listener: " << ReadFile(s_dir + "/request.err");
        request->Signal(signal);
        // The shell's convention for an end by signal: 130 for SIGINT, which is 2, and 143 for
        // SIGTERM, which is 15. The 5 seconds are far below the request's 120.
        EXPECT_EQ(request->Wait(5s), 128 + signal) << ReadFile(s_dir + "/request.err");
        EXPECT_NE(ReadFile(s_dir + "/request.err").find("interrupted by"), std::string::npos);
        listener->Signal(SIGTERM);
        EXPECT_EQ(listener->Wait(10s), 0);
    }
}

TEST_F(VaroProcessTest, EveryCommandReportsAnUnreachableBus)
{
    const std::string url = "VARO_BUS_URL=nats://127.0.0.1:" + std::to_string(CNatsServer::FreePort());
    const std::vector<std::vector<std::string>> commands = {
        {"send", "a.b", "x"}, {"publish", "a.b", "x"}, {"listen", "a.b"}, {"request", "a.b", "x"}, {"admin", "info"}};
    for (const auto& command : commands)
    {
        // Naming the URL keeps Settings from adding the suite's server, and the short connect
        // timeout keeps the five runs quick.
        CRun run = Varo(command, {url, "VARO_BUS_CONNECT_TIMEOUT_MS=300"});
        // The admin command must give 2 as well: an unreachable bus is not to be confused with an
        // admin refusal, which is 4.
        EXPECT_EQ(run.m_code, 2) << command[0] << ": " << run.m_err;
        EXPECT_TRUE(CountLinesIsOne(run.m_err)) << command[0] << ": " << run.m_err;
    }
}

TEST_F(VaroProcessTest, UsageFaultsExitOneWithOneLine)
{
    // The faults range from missing arguments to bad values: an unknown option word, a negative
    // timeout, an address with an empty part, an attribute without an equals sign. A token file
    // that cannot be read belongs here with status 1, unlike a token the host refuses, which gives
    // 4.
    const std::vector<std::vector<std::string>> commands = {
        {},
        {"send"},
        {"listen", "a.b", "--option", "BOGUS"},
        {"request", "a.b", "--timeout", "-1"},
        {"send", "a..b", "x"},
        {"send", "a.b", "x", "--attribute", "novalue"},
        {"admin"},
        {"admin", "register", "a.b"},
        {"admin", "--token-file", "/nonexistent/token", "register", "a.b", "SUBSCRIBED", "d"},
        {"admin", "register", "a.b", "BOGUS", "d"}};
    for (const auto& command : commands)
    {
        CRun run = Varo(command);
        // The first command is empty, and command[0] on an empty vector is undefined, so the
        // messages use a placeholder for it.
        const std::string shown = command.empty() ? "(none)" : command[0];
        EXPECT_EQ(run.m_code, 1) << shown << ": " << run.m_err;
        EXPECT_TRUE(CountLinesIsOne(run.m_err)) << shown << ": " << run.m_err;
    }
}

TEST_F(VaroProcessTest, EveryCommandHasHelp)
{
    const std::vector<std::vector<std::string>> commands = {
        {}, {"send"}, {"publish"}, {"listen"}, {"request"},
        {"admin"}, {"admin", "info"}, {"admin", "register"}, {"admin", "unregister"}};
    // Copied rather than referenced, because --help is appended to it below and the table is
    // const.
    for (auto command : commands)
    {
        std::string usage = "Usage: varo";
        for (const std::string& word : command)
            usage += " " + word;
        command.push_back("--help");
        CRun run = Varo(command);
        EXPECT_EQ(run.m_code, 0) << usage << ": " << run.m_err;
        // The space after the last word keeps a longer word with the same beginning from matching.
        // For {"admin", "info"} the text sought is "Usage: varo admin info ".
        EXPECT_NE(run.m_out.find(usage + " "), std::string::npos) << run.m_out;
    }
}

TEST_F(VaroProcessTest, AdminInfoNeedsNoTokenAndShowsTheTable)
{
    CRun run = Varo({"admin", "info"});
    ASSERT_EQ(run.m_code, 0) << run.m_err;
    // The column width follows the longest address: varo.test.echo has 14 characters, and two
    // spaces bring REGOPT to column 16. A longer address left registered by another test would
    // widen the column and break these literals.
    EXPECT_EQ(run.m_out.rfind("ADDRESS         REGOPT\n", 0), 0u) << run.m_out;
    EXPECT_NE(run.m_out.find("varo.admin      SUBSCRIBED\n"), std::string::npos) << run.m_out;
    EXPECT_NE(run.m_out.find("varo.test.echo  SUBSCRIBED\n"), std::string::npos) << run.m_out;
    EXPECT_NE(run.m_out.find("\nDISPATCHER\n"), std::string::npos) << run.m_out;
}

// n requests answered, k whose answer cannot leave: a plain NATS client
// gives them a pattern as reply subject, which the server passes on and
// the bridge refuses as a destination. The echo's figures are exactly
// these, in the table and in JSON, and asking needs no token.
TEST_F(VaroProcessTest, AdminStatsShowsTheExactFiguresOfKnownTraffic)
{
    // The expected record follows from these two numbers: 3 + 2 = 5 received, 3 dispatched and
    // sent, 2 counted both as failures and as send failures. Changing either number means changing
    // the literals for JSON and for the table.
    const int answered = 3;
    const int failing = 2;
    for (int i = 0; i < answered; ++i)
        ASSERT_EQ(Varo({"request", "varo.test.echo", "ping", "--timeout", "10"}).m_code, 0);
    natsConnection* plain = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&plain, s_nats->Url().c_str()), NATS_OK);
    for (int i = 0; i < failing; ++i)
        EXPECT_EQ(natsConnection_PublishRequestString(plain, "varo.test.echo", "varo.nowhere.*", "lost"), NATS_OK);
    // The client library buffers published messages. The flush waits for the server's answer, so
    // both have reached the server before the connection is destroyed.
    EXPECT_EQ(natsConnection_FlushTimeout(plain, 5000), NATS_OK);
    natsConnection_Destroy(plain);
    // The failing sends have no answer to wait for: the figures are read
    // until the host has taken all of them.
    const std::string echo = "{\"address\":\"varo.test.echo\",\"regopt\":\"SUBSCRIBED\",\"handlers\":1,"
                             "\"received\":5,\"dispatched\":3,\"unhandled\":0,\"failures\":2,\"sent\":3,"
                             "\"published\":0,\"send_failures\":2,\"publish_failures\":0,\"dropped\":0,\"last_error\":{";
    CRun json;
    // A failing command ends the polling too, so the assertion below reports its error at once
    // rather than after 10 seconds. No pause is needed between attempts, since each one already
    // runs a whole process.
    WaitUntil(
        [&] {
            json = Varo({"admin", "stats", "--json"});
            return json.m_code != 0 || json.m_out.find(echo) != std::string::npos;
        },
        10s, 0ms);
    ASSERT_EQ(json.m_code, 0) << json.m_err;
    EXPECT_NE(json.m_out.find(echo), std::string::npos) << json.m_out;
    EXPECT_TRUE(CountLinesIsOne(json.m_out)) << json.m_out;
    EXPECT_NE(json.m_out.find("\"bus\":{\"url\":\"" + s_nats->Url() + "\",\"state\":\"connected\""),
              std::string::npos)
        << json.m_out;

    // One reading is enough here, because the loop above has already seen the final figures.
    CRun table = Varo({"admin", "stats"});
    ASSERT_EQ(table.m_code, 0) << table.m_err;
    EXPECT_NE(table.m_out.find("host     version "), std::string::npos) << table.m_out;
    EXPECT_NE(table.m_out.find("bus      " + s_nats->Url() + ": connected to "), std::string::npos) << table.m_out;
    // The request that asks was taken from the backlog before its handler ran.
    EXPECT_NE(table.m_out.find(" 0 arrival(s) waiting, "), std::string::npos) << table.m_out;
    EXPECT_NE(table.m_out.find("ADDRESS         REGOPT      HANDLERS  RECEIVED  DISPATCHED  UNHANDLED  FAILURES"),
              std::string::npos)
        << table.m_out;
    EXPECT_NE(table.m_out.find("varo.test.echo  SUBSCRIBED         1         5           3          0         2"),
              std::string::npos)
        << table.m_out;
}

// One way of giving, or not giving, the admin token, together with the outcome expected for both
// register and unregister.
struct CTokenCase
{
    const char* m_name;
    std::vector<std::string> m_tokenArgs; // admin options before the subcommand
    std::vector<std::string> m_settings;
    const char* m_summary; // of the refusal; null: accepted
};

TEST_F(VaroProcessTest, RegisterAndUnregisterNeedTheRightToken)
{
    const std::string rightFile = s_dir + "/right.token";
    const std::vector<CTokenCase> cases = {
        {"missing", {}, {}, "admin token required"},
        {"wrong file", {"--token-file", s_dir + "/wrong.token"}, {}, "admin token invalid"},
        {"wrong setting", {}, {"VARO_ADMIN_TOKEN=not-the-token"}, "admin token invalid"},
        {"right file", {"--token-file", rightFile}, {}, nullptr},
        {"right setting", {}, {std::string("VARO_ADMIN_TOKEN=") + s_token}, nullptr},
        // The file is preferred to the setting.
        {"right file over wrong setting", {"--token-file", rightFile}, {"VARO_ADMIN_TOKEN=x"}, nullptr}};
    for (const CTokenCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        std::vector<std::string> reg = {"admin"};
        reg.insert(reg.end(), c.m_tokenArgs.begin(), c.m_tokenArgs.end());
        // Copied while it holds just "admin" and the token options, so that both commands present
        // the token in the same way and differ from the subcommand on.
        std::vector<std::string> unreg = reg;
        reg.insert(reg.end(), {"register", "varo.test.added", "SUBSCRIBED", "varo.test.aliases"});
        unreg.insert(unreg.end(), {"unregister", "varo.test.added"});

        // The four commands run before anything is checked, so a failed expectation cannot skip
        // the unregister and leave the address in the host for the next case. The listing between
        // them shows the effect of the registration, the last one that of its removal.
        CRun registered = Varo(reg, c.m_settings);
        CRun listed = Varo({"admin", "info"});
        CRun unregistered = Varo(unreg, c.m_settings);
        CRun after = Varo({"admin", "info"});
        if (c.m_summary)
        {
            for (const CRun* refused : {&registered, &unregistered})
            {
                EXPECT_EQ(refused->m_code, 4) << refused->m_err;
                EXPECT_TRUE(CountLinesIsOne(refused->m_err)) << refused->m_err;
                EXPECT_NE(refused->m_err.find(c.m_summary), std::string::npos) << refused->m_err;
            }
            // The refusal must also have had no effect: the address is absent from the listing
            // taken right after the attempt.
            EXPECT_EQ(listed.m_out.find("varo.test.added"), std::string::npos) << listed.m_out;
        }
        else
        {
            EXPECT_EQ(registered.m_code, 0) << registered.m_err;
            EXPECT_EQ(registered.m_out, "registered varo.test.added (SUBSCRIBED), dispatcher varo.test.aliases\n");
            // The address has 15 characters, one more than varo.test.echo, so it sets the column
            // width and is followed by exactly two spaces.
            EXPECT_NE(listed.m_out.find("varo.test.added  SUBSCRIBED\n"), std::string::npos) << listed.m_out;
            EXPECT_EQ(unregistered.m_code, 0) << unregistered.m_err;
            EXPECT_EQ(unregistered.m_out, "unregistered varo.test.added\n");
            EXPECT_EQ(after.m_out.find("varo.test.added"), std::string::npos) << after.m_out;
        }
    }
    // Refused or not, the token never reached the host's traces or output.
    for (const char* file : {"/host-trace.log", "/host.out", "/host.err"})
    {
        const std::string text = ReadFile(s_dir + file);
        const std::size_t at = text.find(s_token);
        if (at != std::string::npos)
        {
            // Cuts out the line that holds the token, so that the failure does not print a whole
            // trace. In the first line rfind gives npos, and adding 1 wraps it to 0, the start of
            // the text.
            const std::size_t begin = text.rfind('\n', at) + 1;
            ADD_FAILURE() << "the token is in " << file << ": " << text.substr(begin, text.find('\n', at) - begin);
        }
    }
}

TEST_F(VaroProcessTest, VersionIsOneLine)
{
    CRun version = Varo({"--version"});
    EXPECT_EQ(version.m_code, 0) << version.m_err;
    EXPECT_EQ(version.m_out.rfind("varo ", 0), 0u) << version.m_out;
    EXPECT_TRUE(CountLinesIsOne(version.m_out)) << version.m_out;
}

TEST_F(VaroProcessTest, UsageRefusalsSayWhy)
{
    // Two cases place a word where it could be mistaken for a command: h:1 is the value of -s and
    // info that of --admin-address, so bogus must be the word reported. The timeouts lie at 0,
    // just past the upper limit at 3601, and at 1e400, which is too large for a double and must
    // still be reported as out of range.
    const struct
    {
        std::vector<std::string> m_args;
        // A part of the expected error line, so some entries stop before the list of commands or
        // the quoted value.
        const char* m_reason;
    } cases[] = {
        {{"bogus"}, "unknown command 'bogus' for varo; the commands are send, publish, listen, request, admin"},
        {{"-s", "h:1", "bogus", "x"}, "unknown command 'bogus' for varo;"},
        {{"admin", "--admin-address", "info", "bogus"}, "unknown command 'bogus' for varo admin; the commands are info"},
        {{"request", "a.b", "x", "-t", "0"}, "--timeout: must be between 0.001 and 3600 seconds, not '0'"},
        {{"request", "a.b", "x", "-t", "1e400"}, "must be between 0.001 and 3600 seconds"},
        {{"admin", "-t", "3601", "info"}, "--timeout: must be between 0.001 and 3600 seconds, not '3601'"},
        {{"listen", "a.b", "-n", "-1"}, "--count: must be between 0 and 1000000000, not '-1'"},
        // Nothing from another process reaches a LOCAL registration.
        {{"listen", "varo.test.local", "-o", "LOCAL"}, "a LOCAL registration is served only inside the process"},
    };
    for (const auto& c : cases)
    {
        CRun run = Varo(c.m_args);
        EXPECT_EQ(run.m_code, 1) << c.m_args[0];
        EXPECT_TRUE(CountLinesIsOne(run.m_err)) << run.m_err;
        EXPECT_NE(run.m_err.find(c.m_reason), std::string::npos) << run.m_err;
    }
}

TEST_F(VaroProcessTest, WithoutASettingTheLocalNatsServerIsUsedNeverAnEmbeddedBus)
{
    CRun embedded = Varo({"send", "a.b", "x"}, {"VARO_BUS_URL=inproc:"});
    EXPECT_EQ(embedded.m_code, 1) << embedded.m_err;
    EXPECT_NE(embedded.m_err.find("embedded bus"), std::string::npos) << embedded.m_err;
    // Settings adds the suite's valid URL here, so the refusal can come from the option alone.
    CRun option = Varo({"send", "-s", "inproc:", "a.b", "x"});
    EXPECT_EQ(option.m_code, 1) << option.m_err;

    // The bare name stops Settings from adding the suite's URL, so varo falls back to its default
    // address. The short connect timeout limits the wait when nothing answers there.
    CRun unset = Varo({"send", "a.b", "x"}, {"VARO_BUS_URL", "VARO_BUS_CONNECT_TIMEOUT_MS=300"});
    // Success means that some server is listening on the default port, so the failure this part
    // looks for cannot be produced, and the test is skipped rather than failed.
    if (unset.m_code == 0)
        GTEST_SKIP() << "a NATS server answers on 127.0.0.1:4222 on this machine, so the send went there";
    EXPECT_EQ(unset.m_code, 2) << unset.m_err;
    EXPECT_NE(unset.m_err.find("nats://127.0.0.1:4222"), std::string::npos) << unset.m_err;
}

TEST_F(VaroProcessTest, TheServerOptionWorksOnEveryCommandAndTakesABareHostAndPort)
{
    // The setting points nowhere: only the option can reach the server.
    const std::string nowhere = "VARO_BUS_URL=nats://127.0.0.1:" + std::to_string(CNatsServer::FreePort());
    const std::string bare = "127.0.0.1:" + std::to_string(s_nats->Port());
    auto listener = StartListener({"varo.test.served", "-n", "2", "-s", bare}, {nowhere});
    CRun sent = Varo({"send", "-s", bare, "varo.test.served", "one"}, {nowhere});
    EXPECT_EQ(sent.m_code, 0) << sent.m_err;
    // The option stands before the command here and after it in the send above, and takes a full
    // URL instead of a bare host and port. Both positions and both forms must work.
    CRun published = Varo({"--server", s_nats->Url(), "publish", "varo.test.served", "two"}, {nowhere});
    EXPECT_EQ(published.m_code, 0) << published.m_err;
    EXPECT_EQ(listener->Wait(10s), 0) << ReadFile(s_dir + "/listen.err");
    EXPECT_NE(ListenOutput().find("contents: one\n"), std::string::npos) << ListenOutput();
    EXPECT_NE(ListenOutput().find("contents: two\n"), std::string::npos) << ListenOutput();

    CRun request = Varo({"request", "--server", bare, "varo.test.echo", "ping-s"}, {nowhere});
    EXPECT_EQ(request.m_code, 0) << request.m_err;
    EXPECT_EQ(request.m_out, "ping-s\n");
    // The option is accepted both by admin itself and by its subcommand, so both orders are run.
    for (const auto& args : {std::vector<std::string> {"admin", "-s", bare, "info"},
                             std::vector<std::string> {"admin", "info", "-s", bare}})
    {
        CRun info = Varo(args, {nowhere});
        EXPECT_EQ(info.m_code, 0) << info.m_err;
        EXPECT_NE(info.m_out.find("varo.test.echo"), std::string::npos) << info.m_out;
    }
    const std::string token = "--token-file=" + s_dir + "/right.token";
    CRun reg = Varo({"admin", token, "register", "-s", bare, "varo.test.viaoption", "SUBSCRIBED", "d"}, {nowhere});
    EXPECT_EQ(reg.m_code, 0) << reg.m_err;
    // Besides testing the option, this removes the registration made just above, so that later
    // listings from the same host do not contain it.
    CRun unreg = Varo({"admin", token, "unregister", "-s", bare, "varo.test.viaoption"}, {nowhere});
    EXPECT_EQ(unreg.m_code, 0) << unreg.m_err;
}

TEST_F(VaroProcessTest, ContentsComeFromStandardInputOrAFile)
{
    // Larger than a command line may be, and with every byte value.
    std::string big(1200 * 1024, '\0');
    // As 7 and 256 have no common factor, any 256 successive bytes contain every value once: 0, 7,
    // 14 and so on, with 3 at i = 37 because 259 - 256 = 3. Zero bytes and newlines are thus
    // included, which would expose handling as text or as a C string.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 % 256);
    const std::string file = s_dir + "/big.bin";
    std::ofstream(file, std::ios::binary) << big;

    // JSON output is used because these bytes are not text; they are expected in base64 under a
    // key of their own.
    auto listener = StartListener({"varo.test.bytes", "-n", "2", "--json"});
    // The lone "-" stands for standard input, which the last argument connects to the file.
    CRun fromInput = Varo({"send", "varo.test.bytes", "-"}, {}, file);
    EXPECT_EQ(fromInput.m_code, 0) << fromInput.m_err;
    CRun fromFile = Varo({"publish", "varo.test.bytes", "--file", file});
    EXPECT_EQ(fromFile.m_code, 0) << fromFile.m_err;
    EXPECT_EQ(listener->Wait(20s), 0) << ReadFile(s_dir + "/listen.err");
    // The closing brace and newline are part of the text, so contents that were cut short or
    // followed by more data would not match.
    const std::string line = "\"contents_base64\":\"" + CJsonText::Base64(big) + "\"}\n";
    const std::string out = ListenOutput();
    const std::size_t first = out.find(line);
    // The failure message shows only the beginning, since one message is more than 1.6 million
    // characters in base64.
    EXPECT_NE(first, std::string::npos) << out.substr(0, 200);
    // Both messages have the same contents, so the second search must start behind the first
    // match. If there was none, npos + 1 is 0 and this search fails in the same way.
    EXPECT_NE(out.find(line, first + 1), std::string::npos) << "the second message";

    CRun both = Varo({"send", "varo.test.bytes", "x", "--file", file});
    EXPECT_EQ(both.m_code, 1);
    EXPECT_NE(both.m_err.find("either as an argument or from --file"), std::string::npos) << both.m_err;
    CRun missing = Varo({"send", "varo.test.bytes", "--file", file + ".missing"});
    EXPECT_EQ(missing.m_code, 1);
    EXPECT_NE(missing.m_err.find("cannot open the contents file"), std::string::npos) << missing.m_err;
}

TEST_F(VaroProcessTest, JsonOutputIsOneObjectALine)
{
    auto listener = StartListener({"varo.test.json", "-n", "2", "--json"});
    // The contents hold quotes and a newline. Unless the newline is escaped, the object would
    // spread over two lines and break the rule of one object a line.
    EXPECT_EQ(Varo({"send", "varo.test.json", "say \"hi\"\n", "-a", "K=V", "-r", "varo.test.back"}).m_code, 0);
    // The two bytes are the UTF-8 form of an accented letter. They must come out unchanged in
    // "contents", neither escaped nor moved to base64.
    EXPECT_EQ(Varo({"publish", "varo.test.json", "caf\xc3\xa9"}).m_code, 0);
    EXPECT_EQ(listener->Wait(10s), 0) << ReadFile(s_dir + "/listen.err");
    EXPECT_NE(ListenOutput().find("\"destination\":\"varo.test.json\",\"reply\":\"varo.test.back\","
                                  "\"attributes\":{\"K\":\"V\"},\"contents\":\"say \\\"hi\\\"\\n\"}\n"),
              std::string::npos)
        << ListenOutput();
    EXPECT_NE(ListenOutput().find("\"reply\":\"\",\"attributes\":{},\"contents\":\"caf\xc3\xa9\"}\n"),
              std::string::npos)
        << ListenOutput();

    CRun request = Varo({"request", "varo.test.echo", "ping-json", "--json"});
    EXPECT_EQ(request.m_code, 0) << request.m_err;
    EXPECT_TRUE(CountLinesIsOne(request.m_out)) << request.m_out;
    // The reply address differs from run to run, so the comparison ends at its fixed beginning,
    // varo.reply.
    EXPECT_EQ(request.m_out.rfind("{\"source\":\"varo.test.echo\",\"destination\":\"varo.reply.", 0), 0u)
        << request.m_out;
    EXPECT_NE(request.m_out.find(",\"contents\":\"ping-json\"}\n"), std::string::npos) << request.m_out;

    CRun info = Varo({"admin", "info", "--json"});
    EXPECT_EQ(info.m_code, 0) << info.m_err;
    EXPECT_TRUE(CountLinesIsOne(info.m_out)) << info.m_out;
    EXPECT_EQ(info.m_out.rfind("{\"addresses\":[", 0), 0u) << info.m_out;
    EXPECT_NE(info.m_out.find("{\"address\":\"varo.test.echo\",\"regopt\":\"SUBSCRIBED\"}"), std::string::npos)
        << info.m_out;
    EXPECT_NE(info.m_out.find("],\"dispatchers\":["), std::string::npos) << info.m_out;
}

TEST_F(VaroProcessTest, HelpSaysWhatEachCommandDoesOnNats)
{
    const struct
    {
        const char* m_command;
        const char* m_says;
    } cases[] = {
        {"send", "On NATS a send is a publish"},
        {"publish", "on NATS the same as send"},
        {"listen", "take a share of its traffic"},
        {"request", "On NATS the server says at once when nobody listens"},
        {"admin", "on the NATS bus"},
    };
    // Short phrases are matched rather than the full help, so the remaining text can change
    // without breaking the test.
    for (const auto& c : cases)
    {
        CRun run = Varo({c.m_command, "--help"});
        EXPECT_EQ(run.m_code, 0) << c.m_command;
        EXPECT_NE(run.m_out.find(c.m_says), std::string::npos) << run.m_out;
        EXPECT_NE(run.m_out.find("-s,--server"), std::string::npos) << run.m_out;
    }
}

TEST_F(VaroProcessTest, AnErrorOfTheSupportHandlerIsAnAdminFailure)
{
    CRun run = Varo({"admin", "--token-file", s_dir + "/right.token", "register", "varo..bad", "SUBSCRIBED", "d"});
    // The token is right, so status 4 comes from the registration itself. An empty address part in
    // a send is a usage fault with status 1, but here the fault is expected back as an admin
    // failure, with the exception's text in one line.
    EXPECT_EQ(run.m_code, 4) << run.m_err;
    EXPECT_TRUE(CountLinesIsOne(run.m_err)) << run.m_err;
    EXPECT_NE(run.m_err.find("Caught CNXException"), std::string::npos) << run.m_err;
}
} // namespace
