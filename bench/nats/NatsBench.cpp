// Raw cnats against the same traffic through CVARO, all against one
// nats-server started for the run. Every benchmark measures both sides in
// alternating rounds of one run, so that both see the same machine load,
// and reports the median of the per-round ratios CVARO / raw:
//   Receive/<bytes>  ratio = CVARO receive rate / raw receive rate (target >= 0.9)
//   Publish/<bytes>  ratio = SendAsync rate / raw publish rate     (target >= 0.9)
//   RoundTrip        p50_ratio = CVARO p50 / raw p50              (target <= 1.2)
//   Flood            dropped = messages lost of 5,000,000         (target 0)
#include "CNatsServer.h"

#include "messaging/CVARO.h"

#include "CPairedRounds.h"

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using CClock = std::chrono::steady_clock;

constexpr long s_receiveRound = 200000;
constexpr long s_publishRound = 200000;
constexpr long s_flood = 5000000;
constexpr int s_roundTripBlock = 500;

CNatsServer& Server()
{
    // Destroyed at exit, which stops the server.
    static CNatsServer s_server("max_pending: 268435456");
    return s_server;
}

double Seconds(CClock::time_point start) { return std::chrono::duration<double>(CClock::now() - start).count(); }

double Percentile(std::vector<double>& sorted, int percent)
{
    return sorted.empty() ? 0 : sorted[sorted.size() * static_cast<std::size_t>(percent) / 100];
}

natsConnection* RawConnection(bool sendAsap = false)
{
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, Server().Url().c_str());
    natsOptions_SetSendAsap(opts, sendAsap);
    const natsStatus status = natsConnection_Connect(&nc, opts);
    natsOptions_Destroy(opts);
    if (status != NATS_OK)
        throw std::runtime_error("benchmark: cannot connect to the nats-server it started");
    return nc;
}

void CountRaw(natsConnection*, natsSubscription*, natsMsg* msg, void* closure)
{
    natsMsg_Destroy(msg);
    static_cast<std::atomic<long>*>(closure)->fetch_add(1, std::memory_order_release);
}

// Sends `count` messages through one CVARO and receives them through another
// on a thread of its own; returns how many arrived.
long VaroTraffic(CVARO& sender, CVARO& receiver, const std::string& subject, const std::string& payload, long count)
{
    long received = 0;
    std::thread receiving([&] {
        CNXMessage message("", "", "", "");
        while (received < count && receiver.Receive(message, 2000) == VARO_RECEIVE_OK)
            ++received;
    });
    const CNXMessage message("", subject, "", payload);
    for (long i = 0; i < count; ++i)
        sender.SendAsync(message);
    receiving.join();
    return received;
}

void BM_Receive(benchmark::State& state)
{
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
    natsConnection* publisher = RawConnection();
    natsConnection* rawReceiver = RawConnection();
    std::atomic<long> rawReceived {0};
    natsSubscription* sub = nullptr;
    natsConnection_Subscribe(&sub, rawReceiver, "bench.recv.raw", &CountRaw, &rawReceived);
    natsSubscription_SetPendingLimits(sub, -1, -1);
    natsConnection_Flush(rawReceiver);

    CVARO sender(Server().Url());
    CVARO receiver(Server().Url());
    receiver.Register("bench.recv.varo", VARO_REG_SUBSCRIBED);
    bool lost = false;

    const auto raw = [&] {
        const long expected = rawReceived.load() + s_receiveRound;
        const auto start = CClock::now();
        for (long i = 0; i < s_receiveRound; ++i)
            natsConnection_Publish(publisher, "bench.recv.raw", payload.data(), static_cast<int>(payload.size()));
        while (rawReceived.load(std::memory_order_acquire) < expected)
            std::this_thread::yield();
        return static_cast<double>(s_receiveRound) / Seconds(start);
    };
    const auto varo = [&] {
        const auto start = CClock::now();
        const long got = VaroTraffic(sender, receiver, "bench.recv.varo", payload, s_receiveRound);
        lost = lost || got != s_receiveRound;
        return static_cast<double>(got) / Seconds(start);
    };
    CPairedRounds::Run(state, raw, varo);
    if (lost)
        state.SkipWithError("CVARO lost messages");

    natsSubscription_Destroy(sub);
    natsConnection_Destroy(rawReceiver);
    natsConnection_Destroy(publisher);
}

void BM_Flood(benchmark::State& state)
{
    const std::string payload(16, 'f');
    CVARO sender(Server().Url());
    CVARO receiver(Server().Url());
    receiver.Register("bench.flood", VARO_REG_SUBSCRIBED);
    long received = 0;
    for (auto _ : state)
        received = VaroTraffic(sender, receiver, "bench.flood", payload, s_flood);
    state.counters["dropped"] = static_cast<double>(s_flood - received);
    state.SetItemsProcessed(received);
}

void BM_Publish(benchmark::State& state)
{
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
    natsConnection* publisher = RawConnection();
    CVARO sender(Server().Url());
    const CNXMessage message("", "bench.nobody", "", payload);

    // Both time the publishing calls alone; what they leave in their buffers
    // goes out before the next round starts.
    const auto raw = [&] {
        const auto start = CClock::now();
        for (long i = 0; i < s_publishRound; ++i)
            natsConnection_Publish(publisher, "bench.nobody", payload.data(), static_cast<int>(payload.size()));
        const double rate = static_cast<double>(s_publishRound) / Seconds(start);
        natsConnection_Flush(publisher);
        return rate;
    };
    const auto varo = [&] {
        const auto start = CClock::now();
        for (long i = 0; i < s_publishRound; ++i)
            sender.SendAsync(message);
        const double rate = static_cast<double>(s_publishRound) / Seconds(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return rate;
    };
    CPairedRounds::Run(state, raw, varo);
    natsConnection_Destroy(publisher);
}

// A responder in another process, started for the benchmark.
class CResponder
{
public:
    explicit CResponder(const char* mode)
    {
        // The server starts before the fork, so that no child starts one of
        // its own; the pipes close on exec, so that no other child (the
        // server, the other responder) keeps a responder's input open.
        const std::string url = Server().Url();
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("benchmark: no pipe for the responder");
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::execl(VARO_NATS_RESPONDER, VARO_NATS_RESPONDER, url.c_str(), mode, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_input = toChild[1];
        char ready[6] = {0};
        const bool started = ::read(fromChild[0], ready, 5) == 5;
        ::close(fromChild[0]);
        if (!started)
            throw std::runtime_error("benchmark: the responder did not start");
    }
    ~CResponder()
    {
        ::close(m_input);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    CResponder(const CResponder&) = delete;
    CResponder& operator=(const CResponder&) = delete;

private:
    pid_t m_pid = -1;
    int m_input = -1;
};

// Both responders run throughout; blocks of raw and CVARO requests
// alternate, so both percentiles come from the same stretch of time.
void BM_RoundTrip(benchmark::State& state)
{
    CResponder rawResponder("raw");
    CResponder varoResponder("varo");
    natsConnection* rawRequester = RawConnection();
    CVARO requester(Server().Url());
    std::string inbox;
    requester.GetFullPeerName("bench.reply", inbox);
    requester.Register(inbox, VARO_REG_PEER);
    const CNXMessage request("", "bench.rtt.varo", inbox, "ping");
    CNXMessage reply("", "", "", "");

    std::vector<double> rawMicros, varoMicros;
    const auto rawBlock = [&](bool keep) {
        for (int i = 0; i < s_roundTripBlock; ++i)
        {
            natsMsg* answer = nullptr;
            const auto start = CClock::now();
            if (natsConnection_RequestString(&answer, rawRequester, "bench.rtt.raw", "ping", 2000) != NATS_OK)
                return false;
            if (keep)
                rawMicros.push_back(Seconds(start) * 1e6);
            natsMsg_Destroy(answer);
        }
        return true;
    };
    const auto varoBlock = [&](bool keep) {
        for (int i = 0; i < s_roundTripBlock; ++i)
        {
            const auto start = CClock::now();
            requester.SendAsync(request);
            if (requester.Receive(reply, 2000) != VARO_RECEIVE_OK)
                return false;
            if (keep)
                varoMicros.push_back(Seconds(start) * 1e6);
        }
        return true;
    };
    bool answered = rawBlock(false) && varoBlock(false);
    bool rawFirst = true;
    for (auto _ : state)
    {
        if (!answered)
            break;
        answered = rawFirst ? rawBlock(true) && varoBlock(true) : varoBlock(true) && rawBlock(true);
        rawFirst = !rawFirst;
    }
    natsConnection_Destroy(rawRequester);
    if (!answered)
    {
        state.SkipWithError("a request got no reply");
        return;
    }
    std::sort(rawMicros.begin(), rawMicros.end());
    std::sort(varoMicros.begin(), varoMicros.end());
    state.counters["raw_p50_us"] = Percentile(rawMicros, 50);
    state.counters["raw_p99_us"] = Percentile(rawMicros, 99);
    state.counters["varo_p50_us"] = Percentile(varoMicros, 50);
    state.counters["varo_p99_us"] = Percentile(varoMicros, 99);
    state.counters["p50_ratio"] = Percentile(varoMicros, 50) / Percentile(rawMicros, 50);
    state.counters["p99_ratio"] = Percentile(varoMicros, 99) / Percentile(rawMicros, 99);
}
} // namespace

// Rates on a shared machine swing by a third from one round to the next,
// for the raw side as much as for ours: many rounds keep the median steady.
BENCHMARK(BM_Receive)->Arg(16)->Arg(1024)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Publish)->Arg(16)->Arg(1024)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flood)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
