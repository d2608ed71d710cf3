#ifndef TESTS_RELIABILITY_CHOSTRUN_H
#define TESTS_RELIABILITY_CHOSTRUN_H

#include "CMutex.h"
#include "CChildProcess.h"
#include "CNatsServer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// What a varo-host of a reliability run serves: the bridge's subjects and
// the components after it, as svc.conf directives (see the makers below).
struct CHostOptions
{
    using CSubjects = std::vector<std::pair<std::string, std::string>>; // address, register option

    std::string m_busUrl; // empty: the embedded bus
    CSubjects m_subjects;
    // Addresses of m_subjects whose subject says Standby="true".
    std::vector<std::string> m_standby;
    // Further bridge services of the same host, each with a configuration
    // node of its own holding these subjects; their directives follow the
    // first bridge's, before the components.
    std::vector<CSubjects> m_moreBridges;
    std::string m_bridgeModule; // the bridge's library; empty: the one built with the tests
    std::vector<std::string> m_components;
    std::vector<std::string> m_settings; // more "NAME=value" for its environment
    // Words before the host's command line ("ip netns exec <name>"), which
    // must end by running it in the same process.
    std::vector<std::string> m_launcher;
    double m_stopTimeout = 10;           // seconds, the host's --stop-timeout
    std::string m_traceLevels = "1,2";   // of every instance, in the trace file

    // A second echo of one host needs a service name of its own.
    static std::string Echo(const std::string& address, const std::string& service = "varoEcho");
    static std::string Counter(const std::string& address, const std::string& reportAddress);
    static std::string Gateway(const std::string& address);
    static std::string Load(const std::string& arguments);
};

// How a host ended.
struct CHostEnd
{
    int m_code = -1;     // exit code; -1 when a signal ended it or it had to be killed
    int m_signal = 0;    // the signal that ended it, 0 for none
    bool m_killed = false; // it ran past the wait and was killed
    double m_seconds = 0;  // from the stop signal to its end

    // "exit 0 after 0.412 s", "killed by signal 6 (Aborted) after ...", ...
    std::string Text() const;
};

// Resident memory of a process, sampled every 100 ms from Start on.
class CRssSampler
{
public:
    explicit CRssSampler(int pid);
    ~CRssSampler();
    CRssSampler(const CRssSampler&) = delete;
    CRssSampler& operator=(const CRssSampler&) = delete;

    // Kibibytes now; 0 when the process is gone.
    static long Now(int pid);
    // First, middle (by time) and last sample, and the largest; stops sampling.
    struct CFigures
    {
        long m_start = 0, m_middle = 0, m_end = 0, m_max = 0;
    };
    CFigures Finish();

private:
    int m_pid;
    bool m_stop GUARDED_BY(m_lock) = false;
    CMutex m_lock; // guards m_stop, m_samples
    std::vector<long> m_samples GUARDED_BY(m_lock);
    std::thread m_thread;
};

// A varo-host of the test's own in a scratch folder, started from `options`
// and killed when the object goes if still running. Its stdout, stderr and
// trace (every instance, at the levels m_traceLevels names) are files of
// that folder.
class CHostRun
{
public:
    // Throws std::runtime_error with the host's stderr when it does not
    // report its services loaded within 60 s.
    CHostRun(const std::string& name, const CHostOptions& options);
    CHostRun(const CHostRun&) = delete;
    CHostRun& operator=(const CHostRun&) = delete;

    int Pid() const { return m_pid; }
    bool Running() { return m_process->Running(); }
    std::string Out() const;
    std::string Err() const;
    std::string Trace() const;
    // Inbound messages the host traced as dropped, summed.
    std::uint64_t TracedDrops() const;
    // Waits until the host's stdout holds `text`; false when the host ends
    // first or `timeout` passes.
    bool AwaitOutput(const std::string& text, std::chrono::milliseconds timeout);
    // Sends `signal` and waits up to `wait` for the end.
    CHostEnd Stop(int signal, std::chrono::milliseconds wait);
    // Waits up to `wait` for an end the host comes to by itself.
    CHostEnd Await(std::chrono::milliseconds wait);

    // The host's TSan suppressions, for builds with ThreadSanitizer.
    static std::string TsanOptions();

private:
    CHostEnd End(std::chrono::steady_clock::time_point from, std::chrono::milliseconds wait);

    std::string m_name;
    CScratchDir m_dir;
    std::unique_ptr<CChildProcess> m_process;
    int m_pid = -1;
};

#endif
