#include "messaging/CAddressRules.h"
#include "messaging/CVARO.h"
#include "messaging/ITransport.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

namespace
{
const std::string s_address = "bench.orders.in";

// One message sent to an address another client registered, then received,
// both on the benchmark thread.
void BM_InprocSendReceiveOneThread(benchmark::State& state)
{
    CVARO receiver("inproc:");
    CVARO sender("inproc:");
    receiver.Register(s_address, VARO_REG_SUBSCRIBED);
    const CNXMessage message("bench.src", s_address, "bench.reply", std::string(static_cast<std::size_t>(state.range(0)), 'x'));
    CNXMessage received("", "", "", "");
    for (auto _ : state)
    {
        sender.SendAsync(message);
        if (receiver.Receive(received, 0) != VARO_RECEIVE_OK)
            state.SkipWithError("message not received");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InprocSendReceiveOneThread)->Arg(16)->Arg(1024);

// The benchmark thread sends; a receiving thread takes every message.
// Time per message covers the send and, at the end, the drain.
void BM_InprocSendWithReceivingThread(benchmark::State& state)
{
    CVARO receiver("inproc:");
    CVARO sender("inproc:");
    receiver.Register(s_address, VARO_REG_SUBSCRIBED);
    const CNXMessage message("bench.src", s_address, "bench.reply", std::string(static_cast<std::size_t>(state.range(0)), 'x'));
    std::atomic<long> received{0};
    std::atomic<bool> stop{false};
    std::thread receiving([&] {
        CNXMessage arrival("", "", "", "");
        while (!stop.load(std::memory_order_relaxed))
            if (receiver.Receive(arrival, 10) == VARO_RECEIVE_OK)
                received.fetch_add(1, std::memory_order_relaxed);
    });
    long sent = 0;
    for (auto _ : state)
    {
        sender.SendAsync(message);
        ++sent;
    }
    // A sender that outruns the receiver fills its queue, which then drops:
    // the drain waits for those too, or it would wait for ever.
    const auto dropped = [&receiver] {
        std::uint64_t count = 0;
        for (const CRegistrationDrops& drops : receiver.GetDropCounts())
            count += drops.m_dropped;
        return count;
    };
    while (static_cast<std::uint64_t>(received.load()) + dropped() < static_cast<std::uint64_t>(sent))
        std::this_thread::yield();
    stop = true;
    receiving.join();
    state.SetItemsProcessed(state.iterations());
    state.counters["dropped"] = static_cast<double>(dropped());
}
BENCHMARK(BM_InprocSendWithReceivingThread)->Arg(16)->Arg(1024)->UseRealTime();

// NameCompare on: equal names, a wildcard pattern that matches, and two
// concrete names that differ only in their last token.
const std::pair<const char*, const char*> s_comparisons[] = {
    {"site.plant.orders.in", "site.plant.orders.in"},
    {"site.*.orders.>", "site.plant.orders.in.priority"},
    {"site.plant.orders.in", "site.plant.orders.out"},
};

void BM_NameCompare(benchmark::State& state)
{
    const auto& [first, second] = s_comparisons[state.range(0)];
    const std::string a = first;
    const std::string b = second;
    for (auto _ : state)
        benchmark::DoNotOptimize(CAddressRules::NameCompare(a, b));
}
BENCHMARK(BM_NameCompare)->ArgName("exact0_wildcard1_mismatch2")->DenseRange(0, 2);
} // namespace
