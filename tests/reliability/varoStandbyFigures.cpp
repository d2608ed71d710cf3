// How fast a standby varo-host takes a UNIQUE address over, and what two
// holders answer once a partition heals. Two hosts with the same subject
// (UNIQUE, Standby="true") and an echo on it, over real nats-servers:
//  - sigterm, sigkill: the holder gets the signal; the time to the line
//    the standby traces once it serves the address (its trace's clock);
//  - cut: the holder's link to its server stalls (a loopback relay that
//    forwards nothing and closes nothing, as a link dropping every packet);
//    the time from the stall to that line;
//  - nftcut (only when asked for, as root, inside the network namespaces
//    that tests/reliability/standby-nft-cut makes): the holder runs in a
//    namespace of its own and its link is cut there by an nftables rule
//    that drops every packet to and from the server;
//  - partition: two routed servers, a host on each; the route stalls until
//    the second host serves its side, then is mended; requests from both sides
//    every 5 ms for 3 s after the mend count the ones answered twice, and
//    the time from the mend to the line of the host that yields.
// Prints each run and the median and maximum; exits 1 when a run could not
// be set up, 2 on a bad command line. Not a test: the figures are what it
// is for. The ping interval is the default unless VARO_BUS_PING_INTERVAL_MS
// is set in the environment, which the hosts inherit.
#include "CHostRun.h"
#include "CNatsSoakDriver.h"
#include "CRelayedCluster.h"
#include "CTcpRelay.h"

#include <nats/nats.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const s_address = "fig.leader";

CHostOptions HostOptions(const std::string& url)
{
    CHostOptions options;
    options.m_busUrl = url;
    options.m_subjects = {{s_address, "UNIQUE"}};
    options.m_standby = {s_address};
    options.m_components = {CHostOptions::Echo(s_address)};
    options.m_stopTimeout = 2;
    return options;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double WallMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The wall-clock time (ms since the epoch) of the first line of the host's
// trace that holds `text`, waiting up to `wait`; negative when none came.
double TracedAt(const CHostRun& host, const std::string& text, std::chrono::milliseconds wait)
{
    const Clock::time_point deadline = Clock::now() + wait;
    for (;;)
    {
        const std::string trace = host.Trace();
        const std::size_t at = trace.find(text);
        if (at != std::string::npos)
        {
            const std::size_t line = trace.rfind('\n', at);
            const std::string stamp = trace.substr(line == std::string::npos ? 0 : line + 1, 24);
            std::tm parts {};
            int millis = 0;
            if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                            &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7)
                return -1;
            parts.tm_year -= 1900;
            parts.tm_mon -= 1;
            return static_cast<double>(timegm(&parts)) * 1000 + millis;
        }
        if (Clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(5ms);
    }
}

const char* const s_tookOver = "took over the UNIQUE address";
const char* const s_yielded = "this client stops serving it and stands by";
// Milliseconds from `from` to the first echo, asked back to back; negative
// when none came within `wait`.
double FirstEcho(CNatsSoakDriver& driver, Clock::time_point from, std::chrono::milliseconds wait)
{
    while (Clock::now() < from + wait)
        if (driver.Request(s_address, "probe", 20ms) == "probe")
            return Ms(Clock::now() - from);
    return -1;
}

void Summary(const std::string& label, std::vector<double> values, const char* unit = " ms")
{
    if (values.empty())
        return;
    std::sort(values.begin(), values.end());
    const double median = values.size() % 2 ? values[values.size() / 2]
                                            : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    std::cout << std::fixed << std::setprecision(0) << label << ": runs " << values.size() << ", median " << median
              << unit << ", max " << values.back() << unit << "\n";
}

// The namespace of the holder and the server's address on the link to it,
// for nftcut: set by tests/reliability/standby-nft-cut.
std::string Setting(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        throw std::runtime_error(std::string(name) + " is not set: run the nftcut figures by tests/reliability/standby-nft-cut");
    return value;
}

void Nft(const std::string& netns, const std::string& commands)
{
    const std::string line = "ip netns exec " + netns + " nft '" + commands + "'";
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error("failed: " + line);
}

double TakeOver(const std::string& mode)
{
    const bool nft = mode == "nftcut";
    const std::string serverAddress = nft ? Setting("VARO_FIG_SERVER_ADDRESS") : std::string();
    const std::string holderNetns = nft ? Setting("VARO_FIG_HOLDER_NETNS") : std::string();
    CNatsServer server(nft ? "host: 0.0.0.0" : "");
    std::unique_ptr<CTcpRelay> link;
    std::string holderUrl = server.Url();
    CHostOptions holderOptions = HostOptions(holderUrl);
    if (nft)
    {
        holderUrl = "nats://" + serverAddress + ":" + std::to_string(server.Port());
        holderOptions = HostOptions(holderUrl);
        holderOptions.m_launcher = {Setting("VARO_FIG_IP"), "netns", "exec", holderNetns};
    }
    if (mode == "cut")
    {
        const int port = CNatsServer::FreePort();
        link = std::make_unique<CTcpRelay>(port, server.Port());
        holderUrl = "nats://127.0.0.1:" + std::to_string(port);
        holderOptions = HostOptions(holderUrl);
    }
    CHostRun holder("fig-holder", holderOptions);
    CNatsSoakDriver driver(server.Url(), "standby figures", CSoakSettings {});
    if (FirstEcho(driver, Clock::now(), 10s) < 0)
        throw std::runtime_error("the holder does not serve: " + holder.Err());
    CHostRun standby("fig-standby", HostOptions(server.Url()));
    const double start = WallMs();
    if (mode == "sigterm")
        ::kill(holder.Pid(), SIGTERM);
    else if (mode == "sigkill")
        ::kill(holder.Pid(), SIGKILL);
    else if (nft)
        Nft(holderNetns, "add table inet varo_cut; add chain inet varo_cut out { type filter hook output priority 0; }; "
                         "add chain inet varo_cut in { type filter hook input priority 0; }; "
                         "add rule inet varo_cut out ip daddr " + serverAddress + " drop; "
                         "add rule inet varo_cut in ip saddr " + serverAddress + " drop");
    else
        link->Stall();
    const double at = TracedAt(standby, s_tookOver, 20s);
    if (nft)
        Nft(holderNetns, "delete table inet varo_cut");
    if (at >= 0 && FirstEcho(driver, Clock::now(), 10s) < 0)
        throw std::runtime_error("the standby took over but does not answer");
    holder.Stop(SIGKILL, 10s);
    return at < 0 ? -1 : at - start;
}

// Requests to the address from `connection`, one every 5 ms for `length`;
// how many were answered more than once, and when the last of them was
// asked (ms from the start; negative when none).
struct CDuplicates
{
    int m_asked = 0;
    int m_twice = 0;
    double m_lastMs = -1;
};

CDuplicates Duplicates(const std::string& url, std::chrono::milliseconds length)
{
    natsConnection* conn = nullptr;
    natsSubscription* sub = nullptr;
    natsInbox* inbox = nullptr;
    if (natsConnection_ConnectTo(&conn, url.c_str()) != NATS_OK || natsInbox_Create(&inbox) != NATS_OK ||
        natsConnection_SubscribeSync(&sub, conn, (std::string(inbox) + ".*").c_str()) != NATS_OK)
        throw std::runtime_error("cannot connect to " + url);
    const std::string replies = std::string(inbox) + ".";
    std::vector<Clock::time_point> asked;
    const Clock::time_point start = Clock::now();
    while (Clock::now() < start + length)
    {
        natsConnection_PublishRequestString(conn, s_address, (replies + std::to_string(asked.size())).c_str(), "d");
        asked.push_back(Clock::now());
        std::this_thread::sleep_for(5ms);
    }
    natsConnection_Flush(conn);
    std::map<std::size_t, int> answers;
    natsMsg* msg = nullptr;
    while (natsSubscription_NextMsg(&msg, sub, 300) == NATS_OK)
    {
        ++answers[std::strtoul(natsMsg_GetSubject(msg) + replies.size(), nullptr, 10)];
        natsMsg_Destroy(msg);
    }
    CDuplicates figures;
    figures.m_asked = static_cast<int>(asked.size());
    for (const auto& [index, count] : answers)
        if (count > 1 && index < asked.size())
        {
            ++figures.m_twice;
            figures.m_lastMs = std::max(figures.m_lastMs, Ms(asked[index] - start));
        }
    natsSubscription_Destroy(sub);
    natsInbox_Destroy(inbox);
    natsConnection_Destroy(conn);
    return figures;
}

// The partition of a cluster of two: figures of the sides a and b after
// the mend, and whether each side's last requests had exactly one answer.
void Partition(int run, std::vector<double>& twice, std::vector<double>& lastMs)
{
    CRelayedCluster cluster;
    CTcpRelay& route = cluster.Route();
    CNatsServer& a = cluster.A();
    CNatsServer& b = cluster.B();
    CHostRun holder("fig-part-a", HostOptions(a.Url()));
    CNatsSoakDriver sideB(b.Url(), "standby figures b", CSoakSettings {});
    // Served across the route: the cluster is formed.
    if (FirstEcho(sideB, Clock::now(), 20s) < 0)
        throw std::runtime_error("the cluster did not form");
    CHostRun standby("fig-part-b", HostOptions(b.Url()));
    // Silent: the servers keep the route, and hear of nothing across it.
    route.Stall();
    // The standby serves side b once it took over there.
    const double split = FirstEcho(sideB, Clock::now(), 20s);
    if (split < 0)
        throw std::runtime_error("side b took no holder during the partition");
    route.Mend();
    const double mended = WallMs();
    CDuplicates fromA;
    CDuplicates fromB;
    std::thread other([&] { fromB = Duplicates(b.Url(), 3s); });
    fromA = Duplicates(a.Url(), 3s);
    other.join();
    // After the 3 s, one answer per request on both sides.
    const CDuplicates afterA = Duplicates(a.Url(), 500ms);
    const CDuplicates afterB = Duplicates(b.Url(), 500ms);
    double yieldA = -1;
    double yieldB = -1;
    for (const Clock::time_point deadline = Clock::now() + 10s; yieldA < 0 && yieldB < 0 && Clock::now() < deadline;)
    {
        yieldA = TracedAt(holder, s_yielded, 0ms);
        yieldB = TracedAt(standby, s_yielded, 0ms);
        std::this_thread::sleep_for(10ms);
    }
    if ((yieldA < 0) == (yieldB < 0))
        throw std::runtime_error(std::string(yieldA < 0 ? "no host yielded after the mend" : "both hosts yielded") +
                                 "\nhost a:\n" + holder.Trace() + "\nhost b:\n" + standby.Trace());
    std::cout << "partition run " << run << ": side b served after " << std::fixed << std::setprecision(0) << split
              << " ms; host " << (yieldA < 0 ? "b" : "a") << " yielded " << std::max(yieldA, yieldB) - mended
              << " ms after the mend; answered twice: " << fromA.m_twice << " of " << fromA.m_asked
              << " from a, " << fromB.m_twice << " of " << fromB.m_asked << " from b; last one asked "
              << std::max(fromA.m_lastMs, fromB.m_lastMs) << " ms after the mend; then twice: "
              << afterA.m_twice + afterB.m_twice << "\n";
    twice.push_back(fromA.m_twice + fromB.m_twice);
    lastMs.push_back(std::max(0.0, std::max(fromA.m_lastMs, fromB.m_lastMs)));
}
} // namespace

int main(int argc, char* argv[])
{
    int runs = 20;
    std::vector<std::string> modes {"sigterm", "sigkill", "cut", "partition"};
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        const bool known = std::find(modes.begin(), modes.end(), argument) != modes.end();
        if (argument == "--only" && i + 1 < argc)
            modes = {argv[++i]};
        else if (!known && std::atoi(argument.c_str()) > 0)
            runs = std::atoi(argument.c_str());
        else
        {
            std::cerr << "usage: varo_standby_figures [runs, default 20] [--only sigterm|sigkill|cut|partition|nftcut]\n";
            return 2;
        }
    }
    try
    {
        for (const std::string& mode : modes)
        {
            if (mode == "partition")
            {
                std::vector<double> twice;
                std::vector<double> lastMs;
                for (int run = 1; run <= runs; ++run)
                    Partition(run, twice, lastMs);
                Summary("requests answered twice after the mend", twice, "");
                Summary("last request answered twice, after the mend", lastMs);
                continue;
            }
            if (mode != "sigterm" && mode != "sigkill" && mode != "cut" && mode != "nftcut")
            {
                std::cerr << "varo_standby_figures: no such run '" << mode << "'\n";
                return 2;
            }
            std::vector<double> times;
            for (int run = 1; run <= runs; ++run)
            {
                const double ms = TakeOver(mode);
                std::cout << mode << " run " << run << ": "
                          << (ms < 0 ? std::string("no take-over within 20 s") : std::to_string(ms) + " ms") << "\n";
                if (ms >= 0)
                    times.push_back(ms);
            }
            Summary("take-over after " + mode, times);
        }
    }
    catch (const std::exception& error)
    {
        std::cerr << "varo_standby_figures: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
