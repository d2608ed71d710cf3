/*
 * Thread state is read afresh from the thread's files under /proc on each query, and a polling
 * helper waits for a condition to hold.
 */
#include "CThreadState.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

CThreadState::CThreadState() : m_tid(static_cast<pid_t>(::syscall(SYS_gettid))) {}

bool CThreadState::Sleeping() const
{
    // The state follows the command name, which is in parentheses.
    const std::string stat = Read("stat");
    // The last parenthesis is sought because the name may contain one itself: in "12 (a) b) S 1"
    // the state letter stands two places after the last one.
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

long CThreadState::VoluntarySwitches() const
{
    const std::string status = Read("status");
    // The leading newline keeps the key from matching inside "nonvoluntary_ctxt_switches:".
    const std::string key = "\nvoluntary_ctxt_switches:";
    const std::size_t at = status.find(key);
    return at == std::string::npos ? -1 : std::stol(status.substr(at + key.size()));
}

std::string CThreadState::Read(const char* file) const
{
    // A file that cannot be opened gives an empty string, which callers turn into false or -1.
    std::ifstream in("/proc/self/task/" + std::to_string(m_tid) + "/" + file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds period)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(period);
    }
    return true;
}
