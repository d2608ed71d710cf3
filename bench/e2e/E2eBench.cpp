// The whole host as a user meets it, against the plain NATS client doing the
// same job, in one run: a nats-server of its own on a free loopback port, a
// real varo-host with varoSvc2 and the echo component, and a raw cnats echo
// responder that publishes with the send-at-once option. The benchmark's own
// process is the client of both. Rounds alternate which side goes first, so
// that both see the same machine load; every figure is the median over the
// rounds, with the range beside it.
//
//   Sequential      one request at a time: p50, p99 round trip (µs)
//   InFlight        64 requests outstanding: replies per second
//   Flood           N requests of 16 B as fast as the client sends: replies
//                   per second and replies lost
//   StartUp         spawn to first echo with S configured subjects, and the
//                   resident memory each registered address adds
//
// Options, after Google Benchmark's own:
//   --rounds=N      rounds of every measure (default 5)
//   --requests=N    sequential requests per round and side (default 2000)
//   --inflight=N    replies per round and side at 64 in flight (default 200000)
//   --flood=N       requests per flood round and side (default 1000000)
//   --subjects=N    configured subjects of the start-up host (default 1000)
//   --idle-subjects=N  subjects nobody sends to, beside the echo's, of both
//                   responders in Sequential, InFlight and Flood (default 0)
//   --cpus=S,C,R... cores for the server, the client and the responder
//                   (varo-host or the raw echo, the rest of the list); by
//                   default the last four cores this process may use;
//                   "--cpus=" turns pinning off
#include "CMutex.h"
#include "CNatsServer.h"

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using CClock = std::chrono::steady_clock;

struct CSettings
{
    int m_rounds = 5;
    long m_requests = 2000;
    long m_inFlightReplies = 200000;
    long m_flood = 1000000;
    int m_subjects = 1000;
    int m_idleSubjects = 0;
    std::vector<int> m_cpus; // empty: no pinning
    bool m_cpusGiven = false;
};

CSettings s_settings;
constexpr int s_inFlight = 64;
const std::string s_varoEcho = "bench.e2e.echo";
const std::string s_rawEcho = "bench.e2e.raw";
// The start-up rounds' own, which the long-running responders do not answer.
const std::string s_varoStartEcho = "bench.e2e.start.echo";
const std::string s_rawStartEcho = "bench.e2e.start.raw";

double Seconds(CClock::time_point start) { return std::chrono::duration<double>(CClock::now() - start).count(); }

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Percentile(std::vector<double> values, int percent)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(percent) / 100)];
}

// ---------------------------------------------------------------- cores

std::vector<int> AllowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    return cpus;
}

void PinTo(const std::vector<int>& cpus)
{
    if (cpus.empty())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0)
        throw std::runtime_error("e2e_bench: cannot pin to the cores given with --cpus; pick cores this process may "
                                 "use (see taskset -p $$)");
}

std::vector<int> ServerCpus() { return s_settings.m_cpus.empty() ? std::vector<int>() : std::vector<int>{s_settings.m_cpus[0]}; }
std::vector<int> ClientCpus() { return s_settings.m_cpus.empty() ? std::vector<int>() : std::vector<int>{s_settings.m_cpus[1]}; }
std::vector<int> ResponderCpus()
{
    return s_settings.m_cpus.empty() ? std::vector<int>()
                                     : std::vector<int>(s_settings.m_cpus.begin() + 2, s_settings.m_cpus.end());
}

// ---------------------------------------------------------------- processes

CNatsServer& Server()
{
    // Destroyed at exit, which stops the server. Started pinned: the
    // server inherits this thread's cores, which then go back to the client.
    static CNatsServer* s_server = [] {
        PinTo(ServerCpus());
        auto* server = new CNatsServer("max_pending: 268435456");
        PinTo(ClientCpus());
        return server;
    }();
    return *s_server;
}

long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// A child process on the responder's cores, stopped with its object: the
// raw echo by closing its input, the host by SIGTERM.
class CChild
{
public:
    CChild(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env,
           bool stopByInput)
        : m_stopByInput(stopByInput)
    {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("e2e_bench: no pipe for a child process");
        m_start = CClock::now();
        m_pid = ::fork();
        if (m_pid == 0)
        {
            PinTo(ResponderCpus());
            ::dup2(toChild[0], STDIN_FILENO);
            if (stopByInput)
                ::dup2(fromChild[1], STDOUT_FILENO);
            else
            {
                const int out = ::open((dir + "/output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            }
            if (!dir.empty() && ::chdir(dir.c_str()) != 0)
                ::_exit(126);
            for (const std::string& entry : env)
                ::putenv(const_cast<char*>(entry.c_str()));
            std::vector<char*> args;
            for (const std::string& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_input = toChild[1];
        m_output = fromChild[0];
        if (m_pid < 0)
            throw std::runtime_error("e2e_bench: cannot fork");
    }
    ~CChild()
    {
        if (m_stopByInput)
            ::close(m_input);
        else
            ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        if (!m_stopByInput)
            ::close(m_input);
        ::close(m_output);
    }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    // For the raw echo, which writes "ready" once subscribed.
    void WaitReady()
    {
        char ready[6] = {0};
        if (::read(m_output, ready, 5) != 5)
            throw std::runtime_error("e2e_bench: the raw echo responder did not start; run " VARO_NATS_RESPONDER
                                     " by hand to see why");
    }
    pid_t Pid() const { return m_pid; }
    CClock::time_point Started() const { return m_start; }
    bool Running() const
    {
        int status = 0;
        return ::waitpid(m_pid, &status, WNOHANG) == 0;
    }

private:
    bool m_stopByInput;
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    CClock::time_point m_start;
};

std::unique_ptr<CChild> StartRawEcho(const std::string& subject, int idleSubscriptions)
{
    auto child = std::make_unique<CChild>(
        std::vector<std::string>{VARO_NATS_RESPONDER, Server().Url(), "raw", subject, std::to_string(idleSubscriptions)},
        "", std::vector<std::string>{}, true);
    child->WaitReady();
    return child;
}

// A run directory with svc.conf and the bridge's configuration: `idle`
// subjects nobody sends to, then the echo's address.
class CHostDir
{
public:
    CHostDir(const std::string& echo, int idle) : m_dir("varo-e2e", "the host's run directory")
    {
        std::ofstream conf(m_dir.File("svc.conf"));
        conf << "dynamic varoSvc2 Service_Object * " VARO_MODULE_DIR "/varoSvc2.so:_make_varoSvc2() "
                "\"-f varoSvc.xml -n Services/varoSvc\"\n"
                "dynamic varoEcho Service_Object * " VARO_MODULE_DIR "/varoEcho.so:_make_varoEcho() \"-a "
             << echo << "\"\n";
        std::ofstream xml(m_dir.File("varoSvc.xml"));
        xml << "<?xml version=\"1.0\"?>\n<Services><varoSvc><Contact>e2e bench</Contact>"
               "<Description>end-to-end benchmark</Description><ReceiveBuffer>4096</ReceiveBuffer><Subjects>\n";
        for (int i = 0; i < idle; ++i)
            xml << "<Subject Name=\"bench.e2e.idle." << i << "\" RegOpt=\"SUBSCRIBED\"/>\n";
        xml << "<Subject Name=\"" << echo << "\" RegOpt=\"SHARED\"/>\n</Subjects></varoSvc></Services>\n";
        m_path = m_dir.File("");
        m_path.pop_back();
    }
    const std::string& Path() const { return m_path; }

private:
    CScratchDir m_dir;
    std::string m_path;
};

std::unique_ptr<CChild> StartHost(const CHostDir& dir)
{
    return std::make_unique<CChild>(std::vector<std::string>{VARO_HOST_BINARY, "-f", "svc.conf"}, dir.Path(),
                                    std::vector<std::string>{"VARO_BUS_URL=" + Server().Url(), "SITE_NAME=e2e",
                                                             "VARO_TRACE=*=1,2@stderr"},
                                    false);
}

// ---------------------------------------------------------------- client

natsConnection* Connect(bool sendAsap)
{
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, Server().Url().c_str());
    natsOptions_SetSendAsap(opts, sendAsap);
    const natsStatus status = natsConnection_Connect(&nc, opts);
    natsOptions_Destroy(opts);
    if (status != NATS_OK)
        throw std::runtime_error("e2e_bench: cannot connect to the nats-server it started");
    return nc;
}

// One request answered, retried until `limit`; false when none was.
bool Answered(natsConnection* nc, const std::string& subject, std::chrono::milliseconds limit)
{
    const auto deadline = CClock::now() + limit;
    while (CClock::now() < deadline)
    {
        natsMsg* reply = nullptr;
        // Without a responder the server says so at once; the pause keeps
        // the probe from flooding it meanwhile.
        if (natsConnection_RequestString(&reply, nc, subject.c_str(), "probe", 100) == NATS_OK)
        {
            natsMsg_Destroy(reply);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The replies of one in-flight or flood round, counted on the library's
// delivery thread; each reply may send the next request.
class CReplyCounter
{
public:
    CReplyCounter(natsConnection* nc, const std::string& inbox)
    {
        if (natsConnection_Subscribe(&m_sub, nc, inbox.c_str(), &OnReply, this) != NATS_OK ||
            natsSubscription_SetPendingLimits(m_sub, -1, -1) != NATS_OK || natsConnection_Flush(nc) != NATS_OK)
            throw std::runtime_error("e2e_bench: cannot subscribe to the reply inbox");
    }
    ~CReplyCounter() { natsSubscription_Destroy(m_sub); }
    CReplyCounter(const CReplyCounter&) = delete;
    CReplyCounter& operator=(const CReplyCounter&) = delete;

    void Arm(std::function<void()> onReply, long target)
    {
        CLockGuard lock(m_mutex);
        m_onReply = std::move(onReply);
        m_target = target;
        m_count = 0;
    }
    // Waits until the target or until no reply came for `quiet`; the count.
    long Wait(std::chrono::milliseconds quiet, CClock::time_point& last)
    {
        CUniqueLock lock(m_mutex);
        long seen = -1;
        while (m_count < m_target && m_count != seen)
        {
            seen = m_count;
            lock.WaitFor(m_changed, quiet, [&]() REQUIRES(m_mutex) { return m_count >= m_target; });
        }
        last = m_last;
        return m_count;
    }

private:
    static void OnReply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure)
    {
        natsMsg_Destroy(msg);
        auto* self = static_cast<CReplyCounter*>(closure);
        std::function<void()> next;
        {
            CLockGuard lock(self->m_mutex);
            ++self->m_count;
            self->m_last = CClock::now();
            if (self->m_count >= self->m_target)
            {
                self->m_changed.notify_all();
                return;
            }
            // Wakes the waiter now and then: it only needs to see progress.
            if ((self->m_count & 0x3fff) == 0)
                self->m_changed.notify_all();
            next = self->m_onReply;
        }
        if (next)
            next();
    }

    natsSubscription* m_sub = nullptr;
    CMutex m_mutex;
    std::condition_variable m_changed;
    std::function<void()> m_onReply GUARDED_BY(m_mutex);
    long m_target GUARDED_BY(m_mutex) = 0;
    long m_count GUARDED_BY(m_mutex) = 0;
    CClock::time_point m_last GUARDED_BY(m_mutex);
};

// ---------------------------------------------------------------- rounds

// What one side gave in a round, by figure name.
using CFigures = std::map<std::string, double>;

// Runs both sides in alternating order, round after round, and sets each
// figure's median and range as counters; with "ratio" figures of varo/raw.
void RunRounds(benchmark::State& state, const std::function<CFigures()>& raw, const std::function<CFigures()>& varo,
               const std::vector<std::string>& ratios)
{
    std::map<std::string, std::vector<double>> rawValues, varoValues, ratioValues;
    bool rawFirst = true;
    for (auto _ : state)
    {
        CFigures r, v;
        if (rawFirst)
        {
            r = raw();
            v = varo();
        }
        else
        {
            v = varo();
            r = raw();
        }
        rawFirst = !rawFirst;
        for (const auto& figure : r)
            rawValues[figure.first].push_back(figure.second);
        for (const auto& figure : v)
            varoValues[figure.first].push_back(figure.second);
        for (const std::string& name : ratios)
            if (r.count(name) && v.count(name) && r[name] > 0)
                ratioValues[name].push_back(v[name] / r[name]);
    }
    const auto report = [&](const std::string& prefix, const std::map<std::string, std::vector<double>>& values) {
        for (const auto& figure : values)
        {
            const auto range = std::minmax_element(figure.second.begin(), figure.second.end());
            state.counters[prefix + figure.first] = Median(figure.second);
            state.counters[prefix + figure.first + "_min"] = *range.first;
            state.counters[prefix + figure.first + "_max"] = *range.second;
        }
    };
    report("raw_", rawValues);
    report("varo_", varoValues);
    report("ratio_", ratioValues);
}

// Both responders run throughout the request benchmarks.
struct CResponders
{
    CHostDir m_hostDir {s_varoEcho, s_settings.m_idleSubjects};
    std::unique_ptr<CChild> m_host;
    std::unique_ptr<CChild> m_raw;
    natsConnection* m_probe = nullptr;

    CResponders()
    {
        m_raw = StartRawEcho(s_rawEcho, s_settings.m_idleSubjects);
        m_host = StartHost(m_hostDir);
        m_probe = Connect(true);
        if (!Answered(m_probe, s_varoEcho, std::chrono::seconds(20)))
            throw std::runtime_error("e2e_bench: varo-host's echo did not answer within 20 s; see output.txt in a "
                                     "run of the host by hand with this svc.conf");
    }
    ~CResponders() { natsConnection_Destroy(m_probe); }
};

CResponders* s_responders = nullptr; // stopped at the end of main

CResponders& Responders()
{
    if (s_responders == nullptr)
        s_responders = new CResponders;
    return *s_responders;
}

CFigures Sequential(natsConnection* nc, const std::string& subject)
{
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(s_settings.m_requests));
    for (long i = 0; i < s_settings.m_requests; ++i)
    {
        natsMsg* reply = nullptr;
        const auto start = CClock::now();
        if (natsConnection_RequestString(&reply, nc, subject.c_str(), "ping-16-bytes-..", 2000) != NATS_OK)
            return {{"lost", 1}};
        micros.push_back(Seconds(start) * 1e6);
        natsMsg_Destroy(reply);
    }
    return {{"p50_us", Percentile(micros, 50)}, {"p99_us", Percentile(micros, 99)}, {"lost", 0}};
}

void BM_Sequential(benchmark::State& state)
{
    CResponders& responders = Responders();
    natsConnection* nc = Connect(true);
    Sequential(nc, s_rawEcho); // warm-up
    Sequential(nc, s_varoEcho);
    RunRounds(
        state, [&] { return Sequential(nc, s_rawEcho); }, [&] { return Sequential(nc, s_varoEcho); },
        {"p50_us", "p99_us"});
    natsConnection_Destroy(nc);
    (void)responders;
}

// Keeps 64 requests outstanding: every reply sends the next request.
CFigures InFlight(natsConnection* nc, CReplyCounter& counter, const std::string& inbox, const std::string& subject,
                  long replies)
{
    static const char s_payload[] = "ping-16-bytes-..";
    const auto send = [nc, &inbox, &subject] {
        natsConnection_PublishRequest(nc, subject.c_str(), inbox.c_str(), s_payload, 16);
    };
    std::atomic<long> sent {s_inFlight};
    counter.Arm(
        [&] {
            if (sent.fetch_add(1) < replies)
                send();
        },
        replies);
    const auto start = CClock::now();
    for (int i = 0; i < s_inFlight; ++i)
        send();
    CClock::time_point last;
    const long got = counter.Wait(std::chrono::milliseconds(3000), last);
    // Stragglers of a lost round must not count in the next.
    counter.Arm(nullptr, 1L << 62);
    return {{"replies_per_s", got / std::chrono::duration<double>(last - start).count()},
            {"lost", static_cast<double>(replies - got)}};
}

void BM_InFlight(benchmark::State& state)
{
    Responders();
    natsConnection* nc = Connect(true);
    const std::string inbox = "bench.e2e.inbox.inflight";
    {
        CReplyCounter counter(nc, inbox);
        const long replies = s_settings.m_inFlightReplies;
        InFlight(nc, counter, inbox, s_rawEcho, std::min(replies, 10000L));
        InFlight(nc, counter, inbox, s_varoEcho, std::min(replies, 10000L));
        RunRounds(
            state, [&] { return InFlight(nc, counter, inbox, s_rawEcho, replies); },
            [&] { return InFlight(nc, counter, inbox, s_varoEcho, replies); }, {"replies_per_s"});
    }
    natsConnection_Destroy(nc);
}

// All requests as fast as the client's buffered publish goes; replies are
// counted until all came or none came for two seconds.
CFigures Flood(natsConnection* nc, CReplyCounter& counter, const std::string& inbox, const std::string& subject,
               long requests)
{
    static const char s_payload[] = "ping-16-bytes-..";
    counter.Arm(nullptr, requests);
    const auto start = CClock::now();
    for (long i = 0; i < requests; ++i)
        natsConnection_PublishRequest(nc, subject.c_str(), inbox.c_str(), s_payload, 16);
    natsConnection_Flush(nc);
    CClock::time_point last;
    const long got = counter.Wait(std::chrono::milliseconds(2000), last);
    counter.Arm(nullptr, 1L << 62);
    return {{"replies_per_s", got / std::chrono::duration<double>(last - start).count()},
            {"lost", static_cast<double>(requests - got)}};
}

void BM_Flood(benchmark::State& state)
{
    Responders();
    natsConnection* nc = Connect(false);
    const std::string inbox = "bench.e2e.inbox.flood";
    {
        CReplyCounter counter(nc, inbox);
        RunRounds(
            state, [&] { return Flood(nc, counter, inbox, s_rawEcho, s_settings.m_flood); },
            [&] { return Flood(nc, counter, inbox, s_varoEcho, s_settings.m_flood); }, {"replies_per_s"});
    }
    natsConnection_Destroy(nc);
}

// Spawn to first echo, with the configured subjects and with none besides
// the echo's; the resident memory difference per address. The raw side
// makes as many plain subscriptions.
CFigures StartUp(bool varo, natsConnection* probe)
{
    const int subjects = s_settings.m_subjects;
    const auto measure = [&](int idle, long& residentKiB) {
        if (varo)
        {
            CHostDir dir(s_varoStartEcho, idle);
            auto host = StartHost(dir);
            if (!Answered(probe, s_varoStartEcho, std::chrono::seconds(60)))
                throw std::runtime_error("e2e_bench: a varo-host with " + std::to_string(idle) +
                                         " subjects did not answer within 60 s");
            const double ms = Seconds(host->Started()) * 1e3;
            residentKiB = ResidentKiB(host->Pid());
            return ms;
        }
        const auto start = CClock::now();
        auto raw = StartRawEcho(s_rawStartEcho, idle);
        if (!Answered(probe, s_rawStartEcho, std::chrono::seconds(60)))
            throw std::runtime_error("e2e_bench: the raw echo did not answer");
        const double ms = Seconds(start) * 1e3;
        residentKiB = ResidentKiB(raw->Pid());
        return ms;
    };
    long fewKiB = 0, manyKiB = 0;
    const double few = measure(0, fewKiB);
    const double many = measure(subjects, manyKiB);
    return {{"startup_ms", many},
            {"startup_1_subject_ms", few},
            {"registration_ms", many - few},
            {"bytes_per_address", subjects > 0 ? static_cast<double>(manyKiB - fewKiB) * 1024.0 / subjects : 0}};
}

void BM_StartUp(benchmark::State& state)
{
    natsConnection* probe = Connect(true);
    RunRounds(
        state, [&] { return StartUp(false, probe); }, [&] { return StartUp(true, probe); },
        {"startup_ms", "registration_ms", "bytes_per_address"});
    natsConnection_Destroy(probe);
}

// ---------------------------------------------------------------- table

class CTableReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (!run.error_occurred)
                for (const auto& counter : run.counters)
                    m_kept[run.run_name.function_name][counter.first] = counter.second.value;
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintTable() const
    {
        std::printf("\nend to end, median [range] over %d rounds; varo = through varo-host, raw = cnats echo\n",
                    s_settings.m_rounds);
        std::printf("%-38s %-24s %-24s %-20s %s\n", "measure", "varo", "raw", "ratio varo/raw", "target");
        Row("sequential request/reply p50 (us)", "p50_us", "<= 1.3");
        Row("sequential request/reply p99 (us)", "p99_us", "<= 1.5");
        Row("64 in flight, replies/s", "replies_per_s", ">= 0.9", "InFlight");
        Row("flood, replies/s", "replies_per_s", ">= 0.5", "Flood");
        Row("flood, replies lost", "lost", "0", "Flood");
        Row("start-up, spawn to first echo (ms)", "startup_ms", "");
        Row("start-up, registrations alone (ms)", "registration_ms", "<= 100 ms");
        Row("resident memory per address (B)", "bytes_per_address", "<= 2048 B");
    }

private:
    static std::string Number(double value)
    {
        char text[32];
        std::snprintf(text, sizeof text, value >= 100 || value == 0 ? "%.0f" : "%.3g", value);
        return text;
    }

    std::string Cell(const std::map<std::string, double>& values, const std::string& name) const
    {
        const auto median = values.find(name);
        if (median == values.end())
            return "-";
        return Number(median->second) + " [" + Number(values.at(name + "_min")) + ", " +
               Number(values.at(name + "_max")) + "]";
    }

    void Row(const char* what, const std::string& figure, const char* target, const std::string& benchmark = "") const
    {
        for (const auto& kept : m_kept)
        {
            if (!benchmark.empty() && kept.first != benchmark)
                continue;
            const auto& values = kept.second;
            if (!values.count("varo_" + figure) && !values.count("raw_" + figure))
                continue;
            std::printf("%-38s %-24s %-24s %-20s %s\n", what, Cell(values, "varo_" + figure).c_str(),
                        Cell(values, "raw_" + figure).c_str(), Cell(values, "ratio_" + figure).c_str(), target);
            return;
        }
    }

    // Counters by benchmark: InFlight and Flood share names.
    std::map<std::string, std::map<std::string, double>> m_kept;
};

std::vector<int> ParseCpus(const std::string& text)
{
    std::vector<int> cpus;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ','))
        cpus.push_back(std::stoi(item));
    return cpus;
}

// Our own options; what Google Benchmark left. False on a bad one.
bool ParseSettings(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const auto value = [&](const char* name) -> const char* {
            const std::string prefix = std::string("--") + name + "=";
            return arg.compare(0, prefix.size(), prefix) == 0 ? argv[i] + prefix.size() : nullptr;
        };
        const char* v = nullptr;
        if ((v = value("rounds")))
            s_settings.m_rounds = std::max(1, std::atoi(v));
        else if ((v = value("requests")))
            s_settings.m_requests = std::max(100L, std::atol(v));
        else if ((v = value("inflight")))
            s_settings.m_inFlightReplies = std::max(1000L, std::atol(v));
        else if ((v = value("flood")))
            s_settings.m_flood = std::max(1000L, std::atol(v));
        else if ((v = value("subjects")))
            s_settings.m_subjects = std::max(1, std::atoi(v));
        else if ((v = value("idle-subjects")))
            s_settings.m_idleSubjects = std::max(0, std::atoi(v));
        else if ((v = value("cpus")))
        {
            s_settings.m_cpus = ParseCpus(v);
            s_settings.m_cpusGiven = true;
        }
        else
        {
            std::fprintf(stderr, "e2e_bench: unknown option '%s'; the options are listed at the top of "
                                 "bench/e2e/E2eBench.cpp\n", argv[i]);
            return false;
        }
    }
    if (!s_settings.m_cpusGiven)
    {
        const std::vector<int> allowed = AllowedCpus();
        if (allowed.size() >= 4)
            s_settings.m_cpus.assign(allowed.end() - 4, allowed.end());
    }
    if (!s_settings.m_cpus.empty() && s_settings.m_cpus.size() < 3)
    {
        std::fprintf(stderr, "e2e_bench: --cpus needs at least three cores (server, client, responder)\n");
        return false;
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!ParseSettings(argc, argv))
        return 2;
    std::string pinning = "not pinned";
    if (!s_settings.m_cpus.empty())
    {
        pinning = "server on core " + std::to_string(s_settings.m_cpus[0]) + ", client on core " +
                  std::to_string(s_settings.m_cpus[1]) + ", responders (varo-host or the raw echo) on cores";
        for (std::size_t i = 2; i < s_settings.m_cpus.size(); ++i)
            pinning += (i > 2 ? "," : " ") + std::to_string(s_settings.m_cpus[i]);
    }
    std::printf("e2e_bench: %s\n", pinning.c_str());
    benchmark::AddCustomContext("pinning", pinning);
    PinTo(ClientCpus());

    CTableReporter reporter;
    const std::pair<const char*, void (*)(benchmark::State&)> benchmarks[] = {
        {"Sequential", &BM_Sequential}, {"InFlight", &BM_InFlight}, {"Flood", &BM_Flood}, {"StartUp", &BM_StartUp}};
    for (const auto& entry : benchmarks)
        benchmark::RegisterBenchmark(entry.first, entry.second)
            ->Iterations(s_settings.m_rounds)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    int status = 0;
    try
    {
        Server();
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.PrintTable();
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "%s\n", error.what());
        status = 1;
    }
    delete s_responders;
    delete &Server();
    benchmark::Shutdown();
    return status;
}
