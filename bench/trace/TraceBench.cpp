#include "KVLocation.h"
#include "messaging/CVARO.h"
#include "trace/KVTrace.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace
{
const KVString s_instance = "SystemTrace";

// What every traced method pays when tracing is at its defaults: the scope
// (its location name built by the caller) and one information message.
void BM_DisabledScopeAndMessage(benchmark::State& state, const char* settings)
{
    CTraceConfig::Configure(settings);
    long count = 0;
    for (auto _ : state)
    {
        KVTraceScope scope(s_instance, KV_LOCATION("varoSvc::handle_output()"), 9);
        scope(3) << "received " << count << " messages" << std::endl;
        ++count;
    }
    CTraceConfig::Configure("");
}
BENCHMARK_CAPTURE(BM_DisabledScopeAndMessage, defaults, "");
BENCHMARK_CAPTURE(BM_DisabledScopeAndMessage, all_off, "off");
BENCHMARK_CAPTURE(BM_DisabledScopeAndMessage, other_instance_at_9, "Other=1-10");

// The caller's part of the above: building the KVString of the location name.
void BM_LocationNameOnly(benchmark::State& state)
{
    for (auto _ : state)
    {
        KVString name(KV_LOCATION("varoSvc::handle_output()"));
        benchmark::DoNotOptimize(name.data());
    }
}
BENCHMARK(BM_LocationNameOnly);

// For reference: one enabled line written to a file (flushed line by line).
void BM_EnabledLineToFile(benchmark::State& state)
{
    const auto path =
        std::filesystem::temp_directory_path() / ("varo-trace-bench-" + std::to_string(::getpid()) + ".log");
    CTraceConfig::Configure("*=off;SystemTrace=3@file:" + path.string());
    KVTraceScope scope(s_instance, KV_LOCATION("varoSvc::handle_output()"), 9);
    long count = 0;
    for (auto _ : state)
    {
        scope(3) << "received " << count << " messages" << std::endl;
        ++count;
    }
    CTraceConfig::Configure("");
    std::filesystem::remove(path);
}
BENCHMARK(BM_EnabledLineToFile);

// The anchor of the disabled-trace cost: one inproc send and receive on the
// embedded bus (both clients on this thread).
void BM_InprocSendAndReceive(benchmark::State& state)
{
    CVARO receiver("inproc:");
    CVARO sender("inproc:");
    receiver.Register("bench.trace.anchor", VARO_REG_SUBSCRIBED);
    const CNXMessage outgoing("", "bench.trace.anchor", "", std::string(16, 'x'));
    CNXMessage incoming("", "", "", "");
    const unsigned long noWait = 0;
    for (auto _ : state)
    {
        sender.SendAsync(outgoing);
        if (receiver.Receive(incoming, noWait) != VARO_RECEIVE_OK)
            state.SkipWithError("no message arrived");
    }
}
BENCHMARK(BM_InprocSendAndReceive);
} // namespace
