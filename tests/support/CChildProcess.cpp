/*
 * Starts a program with posix_spawn, follows it by pid and turns its wait status into an exit code
 * or a signal number. m_pid carries the state: positive until the program is reaped, -1
 * afterwards. Running notices a normal end and fills m_status; Wait polls it, so EndSignal has an
 * answer only once one of the two has seen the end.
 */
#include "CChildProcess.h"
#include "CThreadState.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace
{
std::string NameOf(const std::string& setting)
{
    // Without a '=' find gives npos and substr keeps the whole text, so "A=b" and "A" both give
    // "A".
    return setting.substr(0, setting.find('='));
}

std::vector<std::string> Environment(const std::vector<std::string>& settings)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry(*e);
        // The inherited token is dropped even when no setting names it; one given as "NAME=value"
        // comes back through the last loop.
        bool replaced = NameOf(entry) == "VARO_ADMIN_TOKEN";
        for (const std::string& setting : settings)
            replaced = replaced || NameOf(setting) == NameOf(entry);
        if (!replaced)
            env.push_back(entry);
    }
    for (const std::string& setting : settings)
        if (setting.find('=') != std::string::npos)
            env.push_back(setting);
    return env;
}
} // namespace

CChildProcess::CChildProcess(std::vector<std::string> argv, const std::vector<std::string>& settings,
                             const std::string& outFile, const std::string& errFile, const std::string& inFile)
{
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    // posix_spawn reads up to a null pointer. The pointers lead into the strings of argv, which
    // must not change before the call.
    args.push_back(nullptr);
    std::vector<std::string> env = Environment(settings);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inFile.empty() ? "/dev/null" : inFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child starts with no signal blocked, whatever the test's threads do.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    // There is no PATH search, so argv[0] must be a path. The error number is returned, not left
    // in errno.
    const int rc = posix_spawn(&m_pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error(std::string("cannot start ") + args[0] + ": " + std::strerror(rc));
}

CChildProcess::~CChildProcess()
{
    if (m_pid > 0)
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool CChildProcess::Running()
{
    // The system may reuse a reaped pid, so it is forgotten here and no later signal can hit a
    // stranger.
    if (m_pid > 0 && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid)
        m_pid = -1;
    return m_pid > 0;
}

int CChildProcess::Wait(std::chrono::milliseconds timeout)
{
    WaitUntil([this] { return !Running(); }, timeout, std::chrono::milliseconds(5));
    if (Running())
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        // This reap stored no status, so m_status is still 0 and EndSignal gives 0 after a
        // timeout.
        m_pid = -1;
        return -1;
    }
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

int CChildProcess::EndSignal() const
{
    return m_pid < 0 && WIFSIGNALED(m_status) ? WTERMSIG(m_status) : 0;
}

void CChildProcess::Signal(int signal) const
{
    if (m_pid > 0)
        ::kill(m_pid, signal);
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened reads as empty text.
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
