#ifndef TESTS_HOST_CHOSTPROCESSTEST_H
#define TESTS_HOST_CHOSTPROCESSTEST_H

// Runs the real varo-host as a child process against svc.conf files written
// at test time, in a temporary directory of the test's own.
#include "CThreadState.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline int CountLines(const std::string& text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// The svc.conf, the marker file of the test service, the captured output of
// the host and whatever else a test puts there.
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
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // The directive that loads the test service with `args` (the marker
    // file option is added in front).
    std::string Directive(const std::string& args) const
    {
        return "dynamic TestSvc Service_Object * " VARO_TEST_SERVICE ":_make_TestSvc() \"-m " + m_marker +
               (args.empty() ? "" : " " + args) + "\"\n";
    }

    std::string File(const std::string& name) const { return m_dir + "/" + name; }
    void WriteConf(const std::string& text) const { std::ofstream(m_conf) << text; }

    // `environment` entries are added to ours, replacing those of the same
    // name.
    void Start(std::vector<std::string> args, const std::vector<std::string>& environment = {})
    {
        args.insert(args.begin(), VARO_HOST_BINARY);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, File("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, File("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> env = ChildEnvironment(environment);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0) << "cannot start " << argv[0];
    }

    // Our environment with `added`, and the ACE suppressions added for a
    // host built with ThreadSanitizer (ignored by any other build).
    static std::vector<std::string> ChildEnvironment(const std::vector<std::string>& added)
    {
        auto replaced = [&added](const char* entry) {
            for (const std::string& a : added)
                if (std::strncmp(entry, a.c_str(), a.find('=') + 1) == 0)
                    return true;
            return false;
        };
        std::vector<std::string> env(added);
        std::string tsan = "TSAN_OPTIONS=";
        for (char** e = environ; *e != nullptr; ++e)
        {
            if (std::strncmp(*e, "TSAN_OPTIONS=", 13) == 0)
                tsan = std::string(*e) + ":";
            else if (!replaced(*e))
                env.emplace_back(*e);
        }
        env.push_back(tsan + "suppressions=" VARO_HOST_TSAN_SUPPRESSIONS);
        return env;
    }

    // Waits for the start line; false if the host ended or took too long.
    bool WaitUntilServing()
    {
        using namespace std::chrono_literals;
        bool serving = false;
        WaitUntil(
            [&] {
                serving = Out().find("loaded from") != std::string::npos;
                if (!serving && waitpid(m_pid, &m_status, WNOHANG) == m_pid)
                    m_pid = -1;
                return serving || m_pid < 0;
            },
            30s, 10ms);
        return serving;
    }

    // The exit code of the host, or -1 (and a failure) if it did not exit
    // normally within `limit`.
    int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        using namespace std::chrono_literals;
        WaitUntil(
            [this] {
                if (m_pid > 0 && waitpid(m_pid, &m_status, WNOHANG) == m_pid)
                    m_pid = -1;
                return m_pid < 0;
            },
            limit, 10ms);
        if (m_pid > 0)
        {
            ADD_FAILURE() << "varo-host did not exit within " << limit.count() << " ms; stderr: " << Err();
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

    std::string Out() const { return ReadFile(File("out.txt")); }
    std::string Err() const { return ReadFile(File("err.txt")); }
    std::string Marker() const { return ReadFile(m_marker); }

    std::string m_dir;
    std::string m_marker;
    std::string m_conf;
    pid_t m_pid = -1;
    int m_status = 0;
};

#endif
