// Runs the demo host as scripts/demo does: the real varo-host with the
// demo's svc.conf and configuration, on the embedded bus, in a directory of
// its own.
#include "CThreadState.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace
{
// A file that cannot be opened gives an empty string, not an error; Prepare relies on that to
// notice an unreadable template.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Goes on searching behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "a" into "aa" and stops. The searched text must not be
// empty, as it would be found at each position without end.
void Replace(std::string& text, const std::string& from, const std::string& to)
{
    for (std::string::size_type at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

class DemoRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string, and the
        // result is the name of the directory it created.
        std::string pattern = ::testing::TempDir() + "varo-demo-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "cannot create a directory under " << ::testing::TempDir();
        m_dir = pattern;
    }

    void TearDown() override
    {
        for (const char* file : {"svc.conf", "varoSvc.xml", "out.txt", "err.txt", "trace.txt"})
            std::remove((m_dir + "/" + file).c_str());
        rmdir(m_dir.c_str());
    }

    // The run directory as scripts/demo prepares it.
    void Prepare(const std::string& count)
    {
        std::string conf = ReadFile(VARO_DEMO_DIR "/svc.conf");
        ASSERT_FALSE(conf.empty()) << "cannot read " VARO_DEMO_DIR "/svc.conf";
        Replace(conf, "@LIBDIR@", VARO_MODULE_DIR);
        Replace(conf, "@COUNT@", count);
        // The -s option lets the client stop the host when it is done; the run ends by itself only
        // because of it.
        Replace(conf, "@STOP@", "-s");
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the host is started.
        std::ofstream(m_dir + "/svc.conf") << conf;
        std::ofstream(m_dir + "/varoSvc.xml") << ReadFile(VARO_DEMO_DIR "/varoSvc.xml");
    }

    // Runs the host to its end (killed after `limit`); its exit code.
    // `environment` adds to what the host runs with.
    int Run(std::chrono::seconds limit, std::vector<std::string> environment = {})
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, m_dir.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, (m_dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (m_dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

        environment.insert(environment.end(), {"SITE_NAME=demo", "VARO_TRACE=off"});
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (std::strncmp(*entry, "VARO_", 5) != 0 && std::strncmp(*entry, "SITE_NAME=", 10) != 0)
                environment.emplace_back(*entry);
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        std::string host = VARO_HOST_BINARY;
        std::string flag = "-f";
        std::string conf = "svc.conf";
        char* argv[] = {host.data(), flag.data(), conf.data(), nullptr};
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
        {
            ADD_FAILURE() << "cannot start " << host << ": " << std::strerror(spawned);
            return -1;
        }

        int status = 0;
        if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; }, limit, std::chrono::milliseconds(20)))
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the demo host did not end within " << limit.count() << " s";
            return -1;
        }
        m_out = ReadFile(m_dir + "/out.txt");
        m_err = ReadFile(m_dir + "/err.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string m_dir;
    std::string m_out;
    std::string m_err;
};

TEST_F(DemoRunTest, RunsToTheEndOnTheEmbeddedBus)
{
    Prepare("1000");
    ASSERT_EQ(Run(std::chrono::seconds(120)), 0) << "stdout:\n" << m_out << "\nstderr:\n" << m_err;

    // In this order: start, echoes, info document, error report, end.
    const char* const expected[] = {
        "varo-host: 4 service(s) loaded from svc.conf, bus: embedded in-process bus\n",
        "varoDemoClient: the bridge answers: first echo from demo.echo after ",
        "varoDemoClient: sent 1000 requests to demo.echo, received 1000 echoes in ",
        "varoDemoClient: round trip ms: min ",
        "varoDemoClient: varoSvcInfo response:\n<varoSvcInfo>\n",
        "<Address RegOpt=\"SHARED\">demo.echo</Address>",
        "<Address RegOpt=\"SUBSCRIBED\">demo.client</Address>",
        "<Address RegOpt=\"LOCAL\">demo.fail</Address>",
        "varoDemoClient: sending one request to demo.fail, whose handler fails on purpose",
        "varoErrorHook: error report (Error)\n",
        "  Code: 4100 (0x1004)\n",
        "  Detail: examples/democlient/CDemoClient.cpp::CDemoClient::OnFailing():",
        "    Destination: demo.fail\n",
        "    Contents: this request makes its handler fail\n",
        "varoDemoClient: demo complete\n",
        "varo-host: stopped: a service ended the reactor event loop, 4 service(s) closed\n",
    };
    std::string::size_type at = 0;
    for (const char* line : expected)
    {
        const std::string::size_type found = m_out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\nstdout:\n" << m_out;
        at = found;
    }
    const std::string report = "varoErrorHook: error report";
    EXPECT_EQ(m_out.find(report, m_out.find(report) + 1), std::string::npos) << "one report only";
    EXPECT_EQ(m_out.find("unexpected"), std::string::npos) << m_out;
}

TEST_F(DemoRunTest, AFailedStartStopsTheHostWithTheReason)
{
    Prepare("0");
    EXPECT_EQ(Run(std::chrono::seconds(60)), 2);
    EXPECT_NE(m_err.find("varo-host: service 'varoDemoClient' ("), std::string::npos) << m_err;
    EXPECT_NE(m_err.find("failed to load: its init returned -1: option -c needs a whole number from 1 to 1000000, "
                         "got '0'"),
              std::string::npos)
        << m_err;
}

TEST_F(DemoRunTest, ABridgeThatCannotStartNamesItsOwnReasonWhileTracingToAFile)
{
    Prepare("1");
    std::string config = ReadFile(m_dir + "/varoSvc.xml");
    const std::string::size_type contact = config.find("<Contact>");
    ASSERT_NE(contact, std::string::npos) << "the demo configuration has no Contact item";
    config.erase(contact, config.find("</Contact>") + 10 - contact);
    std::ofstream(m_dir + "/varoSvc.xml") << config;

    EXPECT_EQ(Run(std::chrono::seconds(60), {"VARO_TRACE_FILE=" + m_dir + "/trace.txt"}), 2);
    EXPECT_NE(m_err.find("its init returned -1: Contact node not found"), std::string::npos) << m_err;
    EXPECT_EQ(m_err.find("check the directive's library path"), std::string::npos) << "points the wrong way: " << m_err;
}
} // namespace
