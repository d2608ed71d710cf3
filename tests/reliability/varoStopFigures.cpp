// Requests lost when hosts of one SHARED address stop, over a real
// nats-server, with real varo-host processes serving the address through
// the bridge and an echo:
//   --rolling <hosts>     each host in turn gets the signal, is started again
//                         and serves before the next one's turn, while a
//                         client sends requests at --rate per second;
//   --sequential <runs>   two hosts; in each run one of them gets the signal
//                         while a client sends one request after the other
//                         (each waits --timeout-ms for its answer), and is
//                         started again for the next run.
// --signal TERM (default) or KILL. Prints the figures; exits 1 when the
// run could not be set up, 2 on a bad command line. Not a test: the
// figures are what it is for (tests/reliability/stop-figures runs them all).
#include "CHostRun.h"
#include "CNatsSoakDriver.h"

#include <nats/nats.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const s_address = "stop.echo";

int Usage(const std::string& problem)
{
    std::cerr << "varo_stop_figures: " << problem
              << "\nusage: varo_stop_figures (--rolling <hosts> | --sequential <runs>) [--signal TERM|KILL] "
                 "[--rate <requests per second>] [--timeout-ms <ms>]\n";
    return 2;
}

bool Number(const std::string& text, unsigned long& value)
{
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && value > 0;
}

CHostOptions HostOptions(const CNatsServer& server)
{
    CHostOptions options;
    options.m_busUrl = server.Url();
    options.m_subjects = {{s_address, "SHARED"}};
    options.m_components = {CHostOptions::Echo(s_address)};
    options.m_stopTimeout = 5;
    return options;
}

// Sends requests at a steady rate from a plain cnats connection and notes
// which were answered; the contents of each is its number.
class CPacedRequests
{
public:
    CPacedRequests(const std::string& url, unsigned long rate) : m_rate(rate)
    {
        if (natsConnection_ConnectTo(&m_connection, url.c_str()) != NATS_OK)
            throw std::runtime_error("the requester cannot connect to " + url);
        natsInbox* inbox = nullptr;
        natsInbox_Create(&inbox);
        m_inbox = inbox;
        natsInbox_Destroy(inbox);
        if (natsConnection_Subscribe(&m_replies, m_connection, m_inbox.c_str(), &OnReply, this) != NATS_OK ||
            natsSubscription_SetPendingLimits(m_replies, -1, -1) != NATS_OK ||
            natsConnection_Flush(m_connection) != NATS_OK)
            throw std::runtime_error("the requester cannot subscribe to its inbox");
        m_answered.resize(s_most);
        m_thread = std::thread([this] { Run(); });
    }
    ~CPacedRequests()
    {
        Finish();
        natsSubscription_Destroy(m_replies);
        natsConnection_Destroy(m_connection);
    }
    CPacedRequests(const CPacedRequests&) = delete;
    CPacedRequests& operator=(const CPacedRequests&) = delete;

    // Stops sending and gives the answers `grace` to come.
    void Finish(std::chrono::milliseconds grace = 2000ms)
    {
        if (!m_thread.joinable())
            return;
        m_stop = true;
        m_thread.join();
        std::this_thread::sleep_for(grace); // the last answers' time to come back, not an ordering
    }
    unsigned long Sent() const { return m_sent.load(); }
    unsigned long Answered() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<unsigned long>(std::count(m_answered.begin(), m_answered.begin() + m_sent.load(), true));
    }
    double Seconds() const { return std::chrono::duration<double>(m_end - m_start).count(); }

private:
    static constexpr unsigned long s_most = 50'000'000;

    static void OnReply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure)
    {
        auto* self = static_cast<CPacedRequests*>(closure);
        const unsigned long n = std::strtoul(natsMsg_GetData(msg), nullptr, 10);
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            if (n < s_most)
                self->m_answered[n] = true;
        }
        natsMsg_Destroy(msg);
    }

    void Run()
    {
        m_start = Clock::now();
        // In slices of a millisecond: the rate holds on average, and a
        // slice late by a busy moment is made up in the next.
        unsigned long next = 0;
        while (!m_stop && next < s_most)
        {
            const auto now = Clock::now();
            const unsigned long due = static_cast<unsigned long>(
                std::chrono::duration<double>(now - m_start).count() * static_cast<double>(m_rate));
            for (; next < due && next < s_most; ++next)
            {
                const std::string contents = std::to_string(next);
                natsConnection_PublishRequestString(m_connection, s_address, m_inbox.c_str(), contents.c_str());
                m_sent = next + 1;
            }
            std::this_thread::sleep_until(now + 1ms);
        }
        m_end = Clock::now();
    }

    const unsigned long m_rate;
    natsConnection* m_connection = nullptr;
    natsSubscription* m_replies = nullptr;
    std::string m_inbox;
    mutable std::mutex m_mutex; // guards m_answered
    std::vector<bool> m_answered;
    std::atomic<unsigned long> m_sent {0};
    std::atomic<bool> m_stop {false};
    Clock::time_point m_start, m_end;
    std::thread m_thread;
};

int Rolling(unsigned long hosts, int signo, unsigned long rate)
{
    CNatsServer server;
    const CHostOptions options = HostOptions(server);
    std::vector<std::unique_ptr<CHostRun>> running;
    for (unsigned long i = 0; i < hosts; ++i)
        running.push_back(std::make_unique<CHostRun>("host" + std::to_string(i), options));
    CPacedRequests requests(server.Url(), rate);
    std::this_thread::sleep_for(1s); // traffic before the first restart, not an ordering
    std::uint64_t tracedDrops = 0;
    double longestStop = 0;
    for (unsigned long i = 0; i < hosts; ++i)
    {
        const CHostEnd end = running[i]->Stop(signo, 20s);
        longestStop = std::max(longestStop, end.m_seconds);
        tracedDrops += running[i]->TracedDrops();
        const std::string trace = running[i]->Trace();
        for (std::size_t at = trace.find(" arrival(s) not dispatched"); at != std::string::npos;
             at = trace.find(" arrival(s) not dispatched", at + 1))
        {
            std::size_t digits = at;
            while (digits > 0 && std::isdigit(static_cast<unsigned char>(trace[digits - 1])))
                --digits;
            tracedDrops += std::stoull(trace.substr(digits, at - digits));
        }
        running[i] = std::make_unique<CHostRun>("host" + std::to_string(i) + "-again", options);
    }
    std::this_thread::sleep_for(1s); // traffic after the last restart
    requests.Finish();
    const unsigned long sent = requests.Sent();
    const unsigned long answered = requests.Answered();
    std::cout << "rolling restart of " << hosts << " hosts by SIG" << (signo == SIGKILL ? "KILL" : "TERM") << ": "
              << sent << " requests at " << static_cast<long>(static_cast<double>(sent) / requests.Seconds())
              << "/s, " << answered << " answered, lost " << (sent - answered) << ", traced as dropped "
              << tracedDrops << ", longest stop " << longestStop << " s" << std::endl;
    return 0;
}

int Sequential(unsigned long runs, int signo, unsigned long timeoutMs)
{
    CNatsServer server;
    const CHostOptions options = HostOptions(server);
    CHostRun stayer("stayer", options);
    std::unique_ptr<CHostRun> stopped = std::make_unique<CHostRun>("stopped", options);
    CNatsSoakDriver driver(server.Url(), "sequential requests", CSoakSettings());
    unsigned long lost = 0;
    unsigned long runsLosing = 0;
    unsigned long requests = 0;
    unsigned long lostUntraced = 0;
    for (unsigned long run = 0; run < runs; ++run)
    {
        std::atomic<bool> finish {false};
        std::atomic<unsigned long> answered {0};
        unsigned long lostHere = 0;
        unsigned long sentHere = 0;
        std::thread client([&] {
            for (unsigned long n = 0; !finish; ++n)
            {
                const std::string contents = std::to_string(run) + "." + std::to_string(n);
                ++sentHere;
                if (driver.Request(s_address, contents, std::chrono::milliseconds(timeoutMs)) == contents)
                    ++answered;
                else
                    ++lostHere;
            }
        });
        while (answered < 100)
            std::this_thread::sleep_for(1ms); // the requests flow before the signal
        stopped->Stop(signo, 20s);
        const unsigned long atStop = answered;
        while (answered < atStop + 100)
            std::this_thread::sleep_for(1ms);
        finish = true;
        client.join();
        const std::string trace = stopped->Trace();
        const bool traced = trace.find("not dispatched") != std::string::npos;
        lost += lostHere;
        requests += sentHere;
        runsLosing += lostHere > 0 ? 1 : 0;
        lostUntraced += lostHere > 0 && !traced ? lostHere : 0;
        stopped = std::make_unique<CHostRun>("stopped" + std::to_string(run + 1), options);
    }
    std::cout << "two hosts, one stopped by SIG" << (signo == SIGKILL ? "KILL" : "TERM") << " during sequential "
              << "requests (" << timeoutMs << " ms timeout), " << runs << " runs, " << requests
              << " requests: lost " << lost << " in " << runsLosing << " run(s), " << lostUntraced
              << " of them in runs whose stopping host traced nothing" << std::endl;
    return 0;
}
} // namespace

int main(int argc, char* argv[])
{
    unsigned long rolling = 0;
    unsigned long sequential = 0;
    unsigned long rate = 12000;
    unsigned long timeoutMs = 500;
    int signo = SIGTERM;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return Usage("option " + option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--rolling" && Number(value, rolling))
            continue;
        if (option == "--sequential" && Number(value, sequential))
            continue;
        if (option == "--rate" && Number(value, rate))
            continue;
        if (option == "--timeout-ms" && Number(value, timeoutMs))
            continue;
        if (option == "--signal" && (value == "TERM" || value == "KILL"))
            signo = value == "KILL" ? SIGKILL : SIGTERM;
        else
            return Usage("bad option or value: " + option + " " + value);
    }
    if ((rolling == 0) == (sequential == 0))
        return Usage("give one of --rolling and --sequential");
    try
    {
        return rolling != 0 ? Rolling(rolling, signo, rate) : Sequential(sequential, signo, timeoutMs);
    }
    catch (const std::exception& error)
    {
        std::cerr << "varo_stop_figures: " << error.what() << std::endl;
        return 1;
    }
}
