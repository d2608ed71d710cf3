// A varo-host and its nats-server in two network namespaces, sequential
// echo requests from the server's side, and one silent cut of the link (an
// nftables drop, both ways or only what the host sends): how long the host
// takes to trace the lost link, how long after the restore it answers
// again, and what it answers in the seconds after that. The cut falls at a
// random point of the host's ping period. The host runs with
// the default ping settings unless the environment sets them. Prints the
// figures; exits 1 when the run could not be set up or the host never
// answered again, 2 on a bad command line. Runs only as root. Not a test:
// the figures are what it is for.
#include "CHostRun.h"
#include "CNetnsLink.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int Usage(const std::string& problem)
{
    std::cerr << "varo_cut_figures: " << problem
              << "\nusage: varo_cut_figures [--cut-seconds <s>] [--one-way] [--register SUBSCRIBED|SHARED] "
                 "[--after-seconds <s>] [--server-ping-seconds <s>]\n";
    return 2;
}

// SIGINT and SIGTERM end the run early, with its namespaces removed.
std::atomic<bool> s_interrupted {false};

void Interrupt(int)
{
    s_interrupted = true;
}

// Sleeps up to `wait`, less when interrupted.
void Pause(Clock::duration wait)
{
    const Clock::time_point end = Clock::now() + wait;
    while (Clock::now() < end && !s_interrupted)
        std::this_thread::sleep_for(10ms);
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The lines of `text` past `from` that hold one of `parts`.
std::string Lines(const std::string& text, std::size_t from, const std::vector<std::string>& parts)
{
    std::istringstream in(text.substr(std::min(from, text.size())));
    std::string line, lines;
    while (std::getline(in, line))
        for (const std::string& part : parts)
            if (line.find(part) != std::string::npos)
            {
                lines += "    " + line + "\n";
                break;
            }
    return lines;
}
} // namespace

int main(int argc, char* argv[])
{
    unsigned long cutSeconds = 5;
    unsigned long afterSeconds = 10;
    bool bothWays = true;
    std::string regOpt = "SUBSCRIBED";
    std::string serverConfig; // the server's own pings: its defaults unless set
    unsigned long serverPing = 0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--one-way")
        {
            bothWays = false;
            continue;
        }
        if (i + 1 >= argc)
            return Usage("option " + option + " needs a value");
        const std::string value = argv[++i];
        char* end = nullptr;
        const unsigned long number = std::strtoul(value.c_str(), &end, 10);
        const bool isNumber = !value.empty() && *end == '\0' && number > 0 && number <= 3600;
        if (option == "--cut-seconds" && isNumber)
            cutSeconds = number;
        else if (option == "--after-seconds" && isNumber)
            afterSeconds = number;
        else if (option == "--server-ping-seconds" && isNumber)
        {
            serverPing = number;
            serverConfig = "ping_interval: \"" + std::to_string(number) + "s\"\nping_max: 2";
        }
        else if (option == "--register" && (value == "SUBSCRIBED" || value == "SHARED"))
            regOpt = value;
        else
            return Usage("bad option or value: " + option + " " + value);
    }
    ::signal(SIGINT, Interrupt);
    ::signal(SIGTERM, Interrupt);
    const std::string unavailable = CNetnsLink::Unavailable();
    if (!unavailable.empty())
    {
        std::cerr << "varo_cut_figures: " << unavailable << "\n";
        return 1;
    }
    try
    {
        CNetnsLink link;
        CNetnsServer server(link, serverConfig);
        CHostOptions options;
        options.m_busUrl = CNetnsLink::ServerUrl();
        options.m_launcher = link.InHost();
        options.m_subjects = {{"cut.echo", regOpt}};
        options.m_components = {CHostOptions::Echo("cut.echo")};
        CHostRun host("cut-figures", options);
        CNetnsRequester requester(link, "cut.echo", 500ms);
        if (requester.AnsweredAfter(Clock::now(), 10s) == Clock::time_point())
        {
            std::cerr << "varo_cut_figures: the host does not answer; trace:\n" << host.Trace();
            return 1;
        }
        // Steady traffic before the cut, which falls at a random point of
        // the host's ping period: the time to notice it depends on that.
        const char* interval = std::getenv("VARO_BUS_PING_INTERVAL_MS");
        const long period = interval && std::atol(interval) > 0 ? std::atol(interval) : 2000;
        std::uniform_int_distribution<long> phase(0, period - 1);
        std::random_device seed;
        Pause(2s + std::chrono::milliseconds(phase(seed)));
        const std::size_t traceFrom = host.Trace().size();
        const std::size_t logFrom = server.Log().size();
        // From the moment the drop is in force, and back from the moment
        // it has gone.
        link.Cut(bothWays);
        const Clock::time_point cut = Clock::now();
        Clock::time_point noticed;
        while (Clock::now() < cut + std::chrono::seconds(cutSeconds) && !s_interrupted)
        {
            if (noticed == Clock::time_point() && host.Trace().find("CNatsTransport::OnDisconnected", traceFrom) !=
                                                      std::string::npos)
                noticed = Clock::now();
            std::this_thread::sleep_for(10ms);
        }
        link.Restore();
        const Clock::time_point restored = Clock::now();
        Clock::time_point serving;
        for (int i = 0; i < 300 && serving == Clock::time_point() && !s_interrupted; ++i)
            serving = requester.AnsweredAfter(restored, 1s);
        if (noticed == Clock::time_point() && host.Trace().find("CNatsTransport::OnDisconnected", traceFrom) !=
                                                  std::string::npos)
            noticed = Clock::now(); // after the restore, to within the wait above
        Pause(std::chrono::seconds(afterSeconds));
        std::cout << std::fixed << std::setprecision(3) << "cut of " << cutSeconds << " s, "
                  << (bothWays ? "both ways" : "one way (what the host sends)") << ", " << regOpt
                  << (serverPing == 0 ? "" : ", the server pinging every " + std::to_string(serverPing) + " s, 2 out")
                  << "\n";
        if (noticed == Clock::time_point())
            std::cout << "  the host traced no disconnect\n";
        else
            std::cout << "  disconnect traced " << Seconds(noticed - cut) << " s after the cut\n";
        if (serving == Clock::time_point())
            std::cout << "  no answer within 300 s of the restore\n";
        else
            std::cout << "  first answer " << Seconds(serving - restored) << " s after the restore\n";
        const Clock::time_point after = serving == Clock::time_point() ? restored : serving;
        const auto during = requester.Sent(cut, after);
        const auto then = requester.Sent(after, after + std::chrono::seconds(afterSeconds));
        std::cout << "  requests sent from the cut to the first answer: " << during.first << " answered, "
                  << during.second << " unanswered\n"
                  << "  sent in the " << afterSeconds << " s after it: " << then.first << " answered, " << then.second
                  << " unanswered\n"
                  << "  host trace:\n"
                  << Lines(host.Trace(), traceFrom, {"OnDisconnected", "OnReconnect", "OnClosed", "buffer"})
                  << "  server log:\n"
                  << Lines(server.Log(), logFrom,
                           {"Slow Consumer", "Stale", "rror", "connection closed", "connection created", "Delaying PING"});
        const CHostEnd end = host.Stop(SIGTERM, 20s);
        std::cout << "  host stop: " << end.Text() << "\n";
        return serving == Clock::time_point() ? 1 : 0;
    }
    catch (const std::exception& e)
    {
        std::cerr << "varo_cut_figures: " << e.what() << "\n";
        return 1;
    }
}
