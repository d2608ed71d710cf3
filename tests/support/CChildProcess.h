#ifndef TESTS_TOOLS_CCHILDPROCESS_H
#define TESTS_TOOLS_CCHILDPROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// A program the test runs, with stdout and stderr in files and stdin from
// `inFile` (/dev/null when empty). The environment is the test's own with
// `settings` ("NAME=value", or "NAME" alone to remove NAME) put over it and
// VARO_ADMIN_TOKEN removed unless `settings` names it. Killed when the
// object goes and the program still runs.
class CChildProcess
{
public:
    CChildProcess(std::vector<std::string> argv, const std::vector<std::string>& settings, const std::string& outFile,
                  const std::string& errFile, const std::string& inFile = std::string());
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // The exit code; -1 when it ended by a signal or still ran at the end
    // of `timeout` (it is then killed).
    int Wait(std::chrono::milliseconds timeout);
    void Signal(int signal) const;
    bool Running();
    // The signal that ended the program; 0 when it exited, still runs, or
    // had to be killed by Wait.
    int EndSignal() const;
    pid_t Pid() const { return m_pid; } // -1 once it has ended

private:
    pid_t m_pid = -1;
    int m_status = 0;
};

std::string ReadFile(const std::string& path);

#endif
