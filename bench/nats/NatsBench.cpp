// Raw cnats against the same traffic through CVARO, all against one
// nats-server started for the run. Compare the pairs in one run's output.
#include "CNatsServer.h"

#include "messaging/CVARO.h"

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
constexpr int s_batch = 200000;

CNatsServer& Server()
{
    // Destroyed at exit, which stops the server.
    static CNatsServer s_server("max_pending: 268435456");
    return s_server;
}

natsConnection* RawConnection(bool sendAsap = false)
{
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, Server().Url().c_str());
    natsOptions_SetSendAsap(opts, sendAsap);
    if (natsConnection_Connect(&nc, opts) != NATS_OK)
        throw std::runtime_error("benchmark: cannot connect to the nats-server it started");
    natsOptions_Destroy(opts);
    return nc;
}

void CountRaw(natsConnection*, natsSubscription*, natsMsg* msg, void* closure)
{
    natsMsg_Destroy(msg);
    static_cast<std::atomic<long>*>(closure)->fetch_add(1, std::memory_order_relaxed);
}

void BM_RawReceive(benchmark::State& state)
{
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
    natsConnection* publisher = RawConnection();
    natsConnection* receiver = RawConnection();
    std::atomic<long> received {0};
    natsSubscription* sub = nullptr;
    natsConnection_Subscribe(&sub, receiver, "bench.raw", &CountRaw, &received);
    natsSubscription_SetPendingLimits(sub, -1, -1);
    natsConnection_Flush(receiver);
    long expected = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < s_batch; ++i)
            natsConnection_Publish(publisher, "bench.raw", payload.data(), static_cast<int>(payload.size()));
        expected += s_batch;
        while (received.load() < expected)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(expected);
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(receiver);
    natsConnection_Destroy(publisher);
}

// Sends `count` messages through one CVARO and receives them through another
// on a thread of its own; returns how many arrived.
long VaroTraffic(CVARO& sender, CVARO& receiver, const std::string& payload, long count)
{
    long received = 0;
    std::thread receiving([&] {
        CNXMessage message("", "", "", "");
        while (received < count && receiver.Receive(message, 2000) == VARO_RECEIVE_OK)
            ++received;
    });
    const CNXMessage message("", "bench.varo", "", payload);
    for (long i = 0; i < count; ++i)
        sender.SendAsync(message);
    receiving.join();
    return received;
}

void BM_VaroReceive(benchmark::State& state)
{
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
    CVARO sender(Server().Url());
    CVARO receiver(Server().Url());
    receiver.Register("bench.varo", VARO_REG_SUBSCRIBED);
    long total = 0;
    for (auto _ : state)
        total += VaroTraffic(sender, receiver, payload, s_batch);
    state.SetItemsProcessed(total);
}

void BM_VaroFlood(benchmark::State& state)
{
    const std::string payload(16, 'f');
    CVARO sender(Server().Url());
    CVARO receiver(Server().Url());
    receiver.Register("bench.varo", VARO_REG_SUBSCRIBED);
    constexpr long s_flood = 5000000;
    long received = 0;
    for (auto _ : state)
        received = VaroTraffic(sender, receiver, payload, s_flood);
    state.counters["dropped"] = static_cast<double>(s_flood - received);
    state.SetItemsProcessed(received);
}

void BM_RawPublish(benchmark::State& state)
{
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
    natsConnection* publisher = RawConnection();
    for (auto _ : state)
        natsConnection_Publish(publisher, "bench.nobody", payload.data(), static_cast<int>(payload.size()));
    natsConnection_Flush(publisher);
    state.SetItemsProcessed(state.iterations());
    natsConnection_Destroy(publisher);
}

void BM_VaroSendAsync(benchmark::State& state)
{
    CVARO sender(Server().Url());
    const CNXMessage message("", "bench.nobody", "", std::string(static_cast<std::size_t>(state.range(0)), 'p'));
    for (auto _ : state)
        sender.SendAsync(message);
    state.SetItemsProcessed(state.iterations());
}

// The responder runs in another process, started for the benchmark.
class CResponder
{
public:
    explicit CResponder(const char* mode)
    {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            throw std::runtime_error("benchmark: no pipe for the responder");
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::execl(VARO_NATS_RESPONDER, VARO_NATS_RESPONDER, Server().Url().c_str(), mode, static_cast<char*>(nullptr));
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

void ReportPercentiles(benchmark::State& state, std::vector<double>& micros)
{
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_RawRoundTrip(benchmark::State& state)
{
    CResponder responder("raw");
    natsConnection* requester = RawConnection();
    std::vector<double> micros;
    for (auto _ : state)
    {
        natsMsg* reply = nullptr;
        const auto start = std::chrono::steady_clock::now();
        if (natsConnection_RequestString(&reply, requester, "bench.rtt", "ping", 2000) != NATS_OK)
        {
            state.SkipWithError("a raw request got no reply");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        natsMsg_Destroy(reply);
    }
    ReportPercentiles(state, micros);
    natsConnection_Destroy(requester);
}

void BM_VaroRoundTrip(benchmark::State& state)
{
    CResponder responder("varo");
    CVARO requester(Server().Url());
    std::string inbox;
    requester.GetFullPeerName("bench.reply", inbox);
    requester.Register(inbox, VARO_REG_PEER);
    const CNXMessage request("", "bench.rtt", inbox, "ping");
    CNXMessage reply("", "", "", "");
    std::vector<double> micros;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        requester.SendAsync(request);
        if (requester.Receive(reply, 2000) != VARO_RECEIVE_OK)
        {
            state.SkipWithError("a CVARO request got no reply");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ReportPercentiles(state, micros);
}
} // namespace

BENCHMARK(BM_RawReceive)->Arg(16)->Arg(1024)->Iterations(10)->UseRealTime();
BENCHMARK(BM_VaroReceive)->Arg(16)->Arg(1024)->Iterations(10)->UseRealTime();
BENCHMARK(BM_VaroFlood)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RawPublish)->Arg(16)->Arg(1024);
BENCHMARK(BM_VaroSendAsync)->Arg(16)->Arg(1024);
BENCHMARK(BM_RawRoundTrip)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_VaroRoundTrip)->Iterations(20000)->UseRealTime();
