// Runs the real varo-host as a child process against svc.conf files written
// at test time, with a test service that records its init, fini and deletion.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
using namespace std::chrono_literals;
using namespace std::string_literals;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int CountLines(const std::string& text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// One temporary directory per test with the svc.conf, the marker file of the
// test service and the captured output of the host.
class HostProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "varo-host-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << "cannot create a temporary directory under "
                                                 << ::testing::TempDir();
        m_dir = tmpl;
        m_marker = m_dir + "/marker.txt";
        m_conf = m_dir + "/svc.conf";
    }

    void TearDown() override
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (const char* f : {"/marker.txt", "/svc.conf", "/out.txt", "/err.txt"})
            std::remove((m_dir + f).c_str());
        rmdir(m_dir.c_str());
    }

    // The directive that loads the test service with `args` (the marker
    // file option is added in front).
    std::string Directive(const std::string& args) const
    {
        return "dynamic TestSvc Service_Object * " VARO_TEST_SERVICE ":_make_TestSvc() \"-m " + m_marker +
               (args.empty() ? "" : " " + args) + "\"\n";
    }

    void WriteConf(const std::string& text) const { std::ofstream(m_conf) << text; }

    void Start(std::vector<std::string> args)
    {
        args.insert(args.begin(), VARO_HOST_BINARY);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (m_dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (m_dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> env = ChildEnvironment();
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0) << "cannot start " << argv[0];
    }

    // Our environment, with the ACE suppressions added for a host built
    // with ThreadSanitizer (ignored by any other build).
    static std::vector<std::string> ChildEnvironment()
    {
        std::vector<std::string> env;
        std::string tsan = "TSAN_OPTIONS=";
        for (char** e = environ; *e != nullptr; ++e)
        {
            if (std::strncmp(*e, "TSAN_OPTIONS=", 13) == 0)
                tsan = std::string(*e) + ":";
            else
                env.emplace_back(*e);
        }
        env.push_back(tsan + "suppressions=" VARO_HOST_TSAN_SUPPRESSIONS);
        return env;
    }

    // Waits for the start line; false if the host ended or took too long.
    bool WaitUntilServing()
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (Out().find("loaded from") != std::string::npos)
                return true;
            if (waitpid(m_pid, &m_status, WNOHANG) == m_pid)
            {
                m_pid = -1;
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The exit code of the host, or -1 (and a failure) if it did not exit
    // normally in time.
    int WaitExit()
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (m_pid > 0 && std::chrono::steady_clock::now() < deadline)
        {
            if (waitpid(m_pid, &m_status, WNOHANG) == m_pid)
                m_pid = -1;
            else
                std::this_thread::sleep_for(10ms);
        }
        if (m_pid > 0)
        {
            ADD_FAILURE() << "varo-host did not exit; stderr: " << Err();
            return -1;
        }
        if (!WIFEXITED(m_status))
        {
            ADD_FAILURE() << "varo-host ended by signal " << WTERMSIG(m_status) << "; stderr: " << Err();
            return -1;
        }
        return WEXITSTATUS(m_status);
    }

    int Run(std::vector<std::string> args)
    {
        Start(std::move(args));
        return WaitExit();
    }

    std::string Out() const { return ReadFile(m_dir + "/out.txt"); }
    std::string Err() const { return ReadFile(m_dir + "/err.txt"); }
    std::string Marker() const { return ReadFile(m_marker); }

    std::string m_dir;
    std::string m_marker;
    std::string m_conf;
    pid_t m_pid = -1;
    int m_status = 0;
};

class HostStopSignalTest : public HostProcessTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(HostStopSignalTest, ServesUntilTheSignalAndClosesEveryService)
{
    WriteConf(Directive(""));
    Start({"-f", m_conf});
    ASSERT_TRUE(WaitUntilServing()) << "stdout: " << Out() << "\nstderr: " << Err();
    EXPECT_EQ(Out(), "varo-host: 1 service(s) loaded from " + m_conf + "\n");

    ASSERT_EQ(kill(m_pid, GetParam()), 0);
    EXPECT_EQ(WaitExit(), 0) << Err();
    // Threads the services start must not take the stop signals.
    EXPECT_EQ(Marker(), "init 2 sigterm-blocked\nfini\ndelete\n");
    const std::string stop = std::string("stopped on ") + (GetParam() == SIGINT ? "SIGINT" : "SIGTERM");
    EXPECT_NE(Out().find(stop), std::string::npos) << Out();
    EXPECT_EQ(CountLines(Out()), 2) << Out();
}

INSTANTIATE_TEST_SUITE_P(Signals, HostStopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param == SIGINT ? std::string("SIGINT") : std::string("SIGTERM");
                         });

struct CStartFailure
{
    const char* m_what;
    // svc.conf text with @MARKER@ for the marker file; none for no file at all.
    std::optional<std::string> m_conf;
    std::vector<const char*> m_reasonParts;
    const char* m_marker;
};

class HostStartFailureTest : public HostProcessTest, public ::testing::WithParamInterface<CStartFailure>
{
};

TEST_P(HostStartFailureTest, ExitsWithOneLineNamingTheCause)
{
    if (GetParam().m_conf)
    {
        std::string conf = *GetParam().m_conf;
        for (size_t at; (at = conf.find("@MARKER@")) != std::string::npos;)
            conf.replace(at, 8, m_marker);
        WriteConf(conf);
    }
    EXPECT_EQ(Run({"-f", m_conf}), 2);
    const std::string err = Err();
    EXPECT_EQ(CountLines(err), 1) << err;
    for (const char* part : GetParam().m_reasonParts)
        EXPECT_NE(err.find(part), std::string::npos) << "missing '" << part << "' in: " << err;
    EXPECT_EQ(Marker(), GetParam().m_marker);
    EXPECT_EQ(Out(), "");
}

#define TESTSVC "dynamic TestSvc Service_Object * " VARO_TEST_SERVICE

INSTANTIATE_TEST_SUITE_P(
    Causes, HostStartFailureTest,
    ::testing::Values(
        // ACE deletes a service whose init failed without calling its fini.
        CStartFailure{"init returns -1", TESTSVC ":_make_TestSvc() \"-m @MARKER@ -fail\"\n",
                     {"'TestSvc'", "line 1", "init returned -1"},
                     "init 3 sigterm-blocked\ndelete\n"},
        CStartFailure{"syntax error inside the directive", TESTSVC ":_make_TestSvc( \"-m @MARKER@\"\n",
                     {"'TestSvc'", "syntax error"},
                     ""},
        // The service that did load is closed again before the host exits.
        CStartFailure{"syntax error on a line of its own",
                     TESTSVC ":_make_TestSvc() \"-m @MARKER@\"\nthis is no directive\n",
                     {"syntax error", "line 2"},
                     "init 2 sigterm-blocked\nfini\ndelete\n"},
        CStartFailure{"library missing", "dynamic Gone Service_Object * ./no-such-lib.so:_make_Gone() \"\"\n",
                     {"'Gone'", "no-such-lib.so"},
                     ""},
        CStartFailure{"factory missing", TESTSVC ":_make_Nope() \"-m @MARKER@\"\n",
                     {"'TestSvc'", "_make_Nope"},
                     ""},
        CStartFailure{"svc.conf missing", std::nullopt, {"cannot read service configuration", "svc.conf"}, ""},
        // Refused before ACE sees the file: the service that is right is
        // not even loaded.
        CStartFailure{"factory without parentheses", TESTSVC ":_make_TestSvc \"-m @MARKER@\"\n",
                     {"line 1", "directive 'dynamic TestSvc'", "has no '()'", "_make_TestSvc()'"},
                     ""},
        CStartFailure{"NUL byte at the start", "\0"s + TESTSVC ":_make_TestSvc() \"-m @MARKER@\"\n",
                     {"line 1", "NUL byte"},
                     ""},
        CStartFailure{"the same service twice",
                     TESTSVC ":_make_TestSvc() \"-m @MARKER@\"\n" TESTSVC ":_make_TestSvc() \"-m @MARKER@ -x\"\n",
                     {"line 2", "directive 'dynamic TestSvc'", "again after line 1", "name of its own"},
                     ""},
        CStartFailure{"no service", "# nothing here yet\n", {"names no service to run", "'dynamic'"}, ""}),
    [](const ::testing::TestParamInfo<CStartFailure>& p) {
        std::string name = p.param.m_what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST_F(HostProcessTest, GivesUpOnAServiceThatDoesNotCloseInTime)
{
    WriteConf(Directive("-finisleep 20000"));
    Start({"-f", m_conf, "--stop-timeout", "0.5"});
    ASSERT_TRUE(WaitUntilServing()) << Err();
    ASSERT_EQ(kill(m_pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(), 3);
    EXPECT_EQ(CountLines(Err()), 1) << Err();
    EXPECT_NE(Err().find("did not finish within 500 ms"), std::string::npos) << Err();
    EXPECT_EQ(Marker(), "init 4 sigterm-blocked\n");
}

TEST_F(HostProcessTest, CommandLine)
{
    EXPECT_EQ(Run({"--help"}), 0);
    EXPECT_NE(Out().find("-f,--file"), std::string::npos) << Out();

    EXPECT_EQ(Run({"--version"}), 0);
    EXPECT_EQ(Out().rfind("varo-host ", 0), 0u) << Out();

    EXPECT_EQ(Run({}), 1);
    EXPECT_NE(Err().find("--file is required"), std::string::npos) << Err();

    EXPECT_EQ(Run({"-f", m_conf, "--stop-timeout", "-1"}), 1);
}
}  // namespace
