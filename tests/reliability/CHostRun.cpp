/*
 * Runs a varo-host as a child process in a scratch folder and reports how it ended. The CHostRun
 * constructor writes a configuration file for each bridge and a svc.conf naming the services,
 * starts the host and returns once its output says they are loaded. Stop and Await both go through
 * End, which turns the result of the wait into a CHostEnd. Apart from that, CRssSampler follows
 * the resident memory of a process on a thread of its own, sharing its samples and stop flag under
 * a lock until Finish joins the thread.
 */
#include "CHostRun.h"
#include "CThreadState.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace
{
using namespace std::chrono_literals;

std::string Seconds(double value)
{
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(3);
    text << value;
    return text.str();
}

// `service`: the name the host knows the service by; `factory` names the
// maker in the library.
std::string Directive(const std::string& service, const std::string& module, const std::string& arguments,
                      const std::string& factory)
{
    // With service "e2" and factory "varoEcho" the line reads: dynamic e2 Service_Object *
    // <module>:_make_varoEcho() "-a a.b". This is how a second echo gets its own name from the
    // same maker.
    return "dynamic " + service + " Service_Object * " + module + ":_make_" + factory + "() \"" + arguments + "\"";
}

std::string Directive(const std::string& name, const std::string& module, const std::string& arguments)
{
    return Directive(name, module, arguments, name);
}
} // namespace

std::string CHostOptions::Echo(const std::string& address, const std::string& service)
{
    return Directive(service, VARO_ECHO_MODULE, "-a " + address, "varoEcho");
}

std::string CHostOptions::Counter(const std::string& address, const std::string& reportAddress)
{
    return Directive("varoCounter", VARO_COUNTER_MODULE, "-a " + address + " -r " + reportAddress);
}

std::string CHostOptions::Gateway(const std::string& address)
{
    return Directive("varoAdminGateway", VARO_GATEWAY_MODULE, "-a " + address);
}

std::string CHostOptions::Load(const std::string& arguments)
{
    return Directive("varoLoad", VARO_LOAD_MODULE, arguments);
}

// The killed case is tested first because such an end has signal 0 and code -1, which the last
// branch would show as "exit -1".
std::string CHostEnd::Text() const
{
    std::string text;
    if (m_killed)
        text = "still running, killed";
    else if (m_signal != 0)
        text = "ended by signal " + std::to_string(m_signal) + " (" + ::strsignal(m_signal) + ")";
    else
        text = "exit " + std::to_string(m_code);
    return text + " after " + Seconds(m_seconds) + " s";
}

CRssSampler::CRssSampler(int pid) : m_pid(pid)
{
    // Taken before the thread starts, so it needs no lock, and m_samples is never empty when
    // Finish asks for its front.
    m_samples.push_back(Now(pid));
    m_thread = std::thread([this] {
        CUniqueLock lock(m_lock);
        while (!m_stop)
        {
            // The lock is released for the sleep and the read, so that Finish can set m_stop at
            // once, and is held again when the loop tests the flag. Joining may therefore take
            // about one sampling period.
            lock.Unlock();
            std::this_thread::sleep_for(100ms); // the sampling period itself, not an ordering
            const long rss = Now(m_pid);
            lock.Lock();
            if (rss > 0)
                m_samples.push_back(rss);
        }
    });
}

CRssSampler::~CRssSampler()
{
    // Destroying a thread that is still joinable would terminate the program. A call after an
    // earlier Finish is fine, as the join is then skipped.
    Finish();
}

long CRssSampler::Now(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // rfind with position 0 tests for a prefix. strtol skips the blanks and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120. Without such a line the result is 0, which the callers leave
    // out of the samples.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

CRssSampler::CFigures CRssSampler::Finish()
{
    {
        // The block ends before the join: the sampler needs this lock to see m_stop, so joining
        // with it held would deadlock.
        CLockGuard lock(m_lock);
        m_stop = true;
    }
    if (m_thread.joinable())
        m_thread.join();
    const long last = Now(m_pid);
    CLockGuard lock(m_lock); // the sampler has ended; taken for the analysis, never contended
    if (last > 0)
        m_samples.push_back(last);
    CFigures figures;
    figures.m_start = m_samples.front();
    // With five samples this is index 2, with a single one index 0, so a short run gives the same
    // value for start, middle and end.
    figures.m_middle = m_samples[m_samples.size() / 2];
    figures.m_end = m_samples.back();
    for (long rss : m_samples)
        figures.m_max = std::max(figures.m_max, rss);
    return figures;
}

CHostRun::CHostRun(const std::string& name, const CHostOptions& options)
    : m_name(name), m_dir("varo-rel-" + name, "the files of host " + name)
{
    const std::string module = options.m_bridgeModule.empty() ? VARO_SVC_MODULE : options.m_bridgeModule;
    std::ofstream conf(m_dir.File("svc.conf"));
    // m_subjects always makes the first bridge, even when it is empty, so svc.conf has at least
    // one service.
    std::vector<CHostOptions::CSubjects> bridges {options.m_subjects};
    bridges.insert(bridges.end(), options.m_moreBridges.begin(), options.m_moreBridges.end());
    for (std::size_t i = 0; i < bridges.size(); ++i)
    {
        // The first keeps the names it always had; each further one needs a
        // service name and a configuration file of its own.
        const std::string suffix = i == 0 ? "" : "-" + std::to_string(i + 1);
        const std::string file = m_dir.File("cfg" + suffix + ".xml");
        std::ofstream cfg(file);
        cfg << "<varoSvc><Contact>reliability</Contact><Description>host " << name << suffix
            << "</Description><ReceiveBuffer>4096</ReceiveBuffer><Subjects>";
        for (const auto& subject : bridges[i])
        {
            const bool standby =
                std::find(options.m_standby.begin(), options.m_standby.end(), subject.first) != options.m_standby.end();
            cfg << "<Subject Name=\"" << subject.first << "\" RegOpt=\"" << subject.second << "\""
                << (standby ? " Standby=\"true\"" : "") << "/>";
        }
        cfg << "</Subjects></varoSvc>\n";
        // The first bridge is varoSvc2 with cfg.xml, the second varoSvc2_2 with cfg-2.xml. The
        // maker named in the directive stays varoSvc2 for all of them.
        const std::string service = i == 0 ? "varoSvc2" : "varoSvc2_" + std::to_string(i + 1);
        conf << Directive(service, module, "-f " + file, "varoSvc2") << "\n";
    }
    for (const std::string& component : options.m_components)
        conf << component << "\n";
    // Must come before the start, since buffered directives might not be on disk when the host
    // reads the file. The cfg streams close by themselves at the end of each loop pass.
    conf.close();

    std::vector<std::string> settings = {"VARO_BUS_URL=" + options.m_busUrl, "SITE_NAME=reliability",
                                         "VARO_TRACE=*=" + options.m_traceLevels + "@file:" + m_dir.File("trace.log"),
                                         TsanOptions()};
    settings.insert(settings.end(), options.m_settings.begin(), options.m_settings.end());
    std::ostringstream stopTimeout;
    // A stream writes 10 as "10" and 0.5 as "0.5", where std::to_string would pad both to six
    // decimals.
    stopTimeout << options.m_stopTimeout;
    std::vector<std::string> command = options.m_launcher;
    for (const std::string& word :
         {std::string(VARO_HOST_BINARY), std::string("-f"), m_dir.File("svc.conf"), std::string("--stop-timeout"),
          stopTimeout.str()})
        command.push_back(word);
    m_process = std::make_unique<CChildProcess>(command, settings, m_dir.File("host.out"), m_dir.File("host.err"));
    m_pid = m_process->Pid();
    // Once the constructor has returned, a test can rely on the services being loaded. On failure
    // the output files are read into the message before the members, the scratch folder among
    // them, are destroyed.
    if (!AwaitOutput("loaded from", 60s))
        throw std::runtime_error("varo-host " + name + " did not report its services loaded within 60 s; stderr: " +
                                 Err() + "\ntrace: " + Trace());
}

std::string CHostRun::Out() const { return ReadFile(m_dir.File("host.out")); }
std::string CHostRun::Err() const { return ReadFile(m_dir.File("host.err")); }
std::string CHostRun::Trace() const { return ReadFile(m_dir.File("trace.log")); }

std::uint64_t CHostRun::TracedDrops() const
{
    const std::string marker = " inbound messages dropped";
    const std::string trace = Trace();
    std::uint64_t dropped = 0;
    // Finds each marker and walks back over the digits before it. The marker starts with the
    // blank, so its position is one past the last digit: traces of "12 inbound messages dropped"
    // and "3 inbound messages dropped" add up to 15. A marker without a number in front adds
    // nothing.
    for (std::size_t at = trace.find(marker); at != std::string::npos; at = trace.find(marker, at + 1))
    {
        std::size_t digits = at;
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // can hold.
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(trace[digits - 1])))
            --digits;
        if (digits < at)
            dropped += std::stoull(trace.substr(digits, at - digits));
    }
    return dropped;
}

bool CHostRun::AwaitOutput(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto written = [&] { return Out().find(text) != std::string::npos; };
    // Also stops when the host has ended, so a crash at startup does not use up the whole timeout.
    // The output is then read once more, so text written just before the end still counts.
    WaitUntil([&] { return written() || !m_process->Running(); }, timeout, 10ms);
    return written();
}

CHostEnd CHostRun::Stop(int signal, std::chrono::milliseconds wait)
{
    // Taken before the signal is sent, so that m_seconds covers the whole shutdown. Await has no
    // signal and counts from its own call.
    const auto from = std::chrono::steady_clock::now();
    m_process->Signal(signal);
    return End(from, wait);
}

CHostEnd CHostRun::Await(std::chrono::milliseconds wait)
{
    return End(std::chrono::steady_clock::now(), wait);
}

CHostEnd CHostRun::End(std::chrono::steady_clock::time_point from, std::chrono::milliseconds wait)
{
    CHostEnd end;
    end.m_code = m_process->Wait(wait);
    end.m_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    end.m_signal = m_process->EndSignal();
    // Code -1 stands for both a death by signal and a wait that ran out; the signal number tells
    // them apart.
    end.m_killed = end.m_code == -1 && end.m_signal == 0;
    return end;
}

std::string CHostRun::TsanOptions()
{
    const char* old = std::getenv("TSAN_OPTIONS");
    // Options already in the environment are kept and come first: "halt_on_error=1" becomes
    // "TSAN_OPTIONS=halt_on_error=1:suppressions=" and the path.
    return std::string("TSAN_OPTIONS=") + (old ? std::string(old) + ":" : "") +
           "suppressions=" VARO_HOST_TSAN_SUPPRESSIONS;
}
