// The module's bridge paths against their anchors, measured in one run.
// Ratios are printed after the table: inbound against the raw inproc
// SendAsync-to-Receive rate, outbound through IPC_SEND_HANDLERS against a
// direct CVARO::SendAsync (to no registrant, and delivered to a draining
// peer; of a bare message, and of the message as the service hands it on,
// with its transport attribute), inbound with tracing at its default levels and at
// level 3 against tracing off.
#include "CMutex.h"
#include "CBusPeer.h"
#include "CModuleHost.h"
#include "CTestComponent.h"
#include "Func.h"
#include "dispatch/DispatchSvc.h"
#include "trace/KVTrace.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{
using MessageServices = DispatchSvcTypenames<KVString, int, CNXMessage&>;
constexpr int s_burst = 1000; // messages per iteration of the inbound benchmarks

// Counts arrivals at the handler; the benchmark thread waits for a burst.
class CCountingComponent
{
public:
    CCountingComponent() = default;
    CCountingComponent(const CCountingComponent&) = delete;
    CCountingComponent& operator=(const CCountingComponent&) = delete;
    ~CCountingComponent() { MessageServices::PurgeNameMgr_vp(this); }

    void Listen(const std::string& key)
    {
        FuncRA<CCountingComponent, int, CNXMessage&> handler(this, &CCountingComponent::OnMessage);
        MessageServices::GetNameMgr()->AddHandler(handler, "INITIAL_DISPATCH_TYPE", key, "", 0);
    }
    bool WaitFor(long count)
    {
        CUniqueLock lock(m_mutex);
        m_target = count;
        return lock.WaitFor(m_changed, std::chrono::seconds(30),
                            [&]() REQUIRES(m_mutex) { return m_count >= count; });
    }

private:
    // Wakes the waiting benchmark thread once per burst, not per message:
    // a wake-up per message would measure the scheduler.
    int OnMessage(CNXMessage&)
    {
        bool reached = false;
        {
            CLockGuard lock(m_mutex);
            reached = ++m_count >= m_target;
        }
        if (reached)
            m_changed.notify_one();
        return 0;
    }

    CMutex m_mutex;
    std::condition_variable m_changed;
    long m_count GUARDED_BY(m_mutex) = 0;
    long m_target GUARDED_BY(m_mutex) = 0;
};

enum class ETracing
{
    Off,
    Default,
    Level3
};

void ConfigureTracing(ETracing tracing)
{
    static const std::string s_file = (std::filesystem::temp_directory_path() / "module_bench.trace").string();
    switch (tracing)
    {
    case ETracing::Off:
        CTraceConfig::Configure("off");
        break;
    case ETracing::Default:
        CTraceConfig::Configure("*=1,2@stderr");
        break;
    case ETracing::Level3:
        CTraceConfig::Configure("*=1-3@file:" + s_file);
        break;
    }
}

// Anchor: the embedded bus alone, one client sending, another receiving on
// its own thread.
void BM_RawInprocSendToReceive(benchmark::State& state)
{
    ConfigureTracing(ETracing::Off);
    const std::string address = CModuleHost::Fresh("bench.raw");
    CBusPeer receiver;
    CBusPeer sender;
    receiver.Register(address);
    const CNXMessage message("bench.src", address, "", "payload-16-bytes");
    for (auto _ : state)
    {
        std::thread receiving([&] {
            CNXMessage arrival("", "", "", "");
            for (int i = 0; i < s_burst; ++i)
                if (receiver.Client().Receive(arrival, 5000) != VARO_RECEIVE_OK)
                    return;
        });
        for (int i = 0; i < s_burst; ++i)
            sender.Client().SendAsync(message);
        receiving.join();
    }
    state.SetItemsProcessed(state.iterations() * s_burst);
}
BENCHMARK(BM_RawInprocSendToReceive)->UseRealTime();

// Arrival on the bus to the component's handler through the service; the
// argument is the number of INITIAL_DISPATCH_TYPE keys (one matches).
void Inbound(benchmark::State& state, ETracing tracing)
{
    ConfigureTracing(tracing);
    const int keys = static_cast<int>(state.range(0));
    CModuleHost host;
    const std::string address = CModuleHost::Fresh("bench.in");
    if (host.Load(CModuleHost::ConfigXml("", CModuleHost::Subject(address))) != 0)
    {
        state.SkipWithError("the service did not load");
        return;
    }
    CCountingComponent component;
    CTestComponent others; // the keys that never match
    for (int k = 1; k < keys; ++k)
        others.Listen(CModuleHost::Fresh("bench.other"));
    component.Listen(address);
    CBusPeer peer;
    const CNXMessage message("bench.src", address, "", "payload-16-bytes");
    long expected = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < s_burst; ++i)
            peer.Client().SendAsync(message);
        expected += s_burst;
        if (!component.WaitFor(expected))
        {
            state.SkipWithError("messages did not arrive");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * s_burst);
    ConfigureTracing(ETracing::Off);
}
void BM_InboundTracingOff(benchmark::State& state) { Inbound(state, ETracing::Off); }
void BM_InboundTracingDefault(benchmark::State& state) { Inbound(state, ETracing::Default); }
void BM_InboundTracingLevel3(benchmark::State& state) { Inbound(state, ETracing::Level3); }
BENCHMARK(BM_InboundTracingOff)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_InboundTracingDefault)->Arg(1)->UseRealTime();
BENCHMARK(BM_InboundTracingLevel3)->Arg(1)->UseRealTime();

// The message as a component hands it over, or as the service hands it to
// the client: send option 0 and the TRANSPORT_TYPE attribute. The latter is
// the fair anchor for the through-service sends, which carry that attribute
// (on delivery its copy costs an allocation).
enum class EMessage
{
    Bare,
    AsTheServiceSendsIt
};

CNXMessage BenchMessage(const std::string& destination, EMessage kind)
{
    CNXMessage message("bench.src", destination, "", "payload-16-bytes");
    if (kind == EMessage::AsTheServiceSendsIt)
    {
        message.SetSendOption(0);
        message.SetMessageAttribute("TRANSPORT_TYPE", "VARO");
    }
    return message;
}

// Anchor: a client sending directly. The destination has no registrant, so
// the bus only counts a drop: the cheapest thing it can do, and the path
// alone without any delivery.
void DirectSendAsync(benchmark::State& state, EMessage kind)
{
    ConfigureTracing(ETracing::Off);
    CBusPeer sender;
    const CNXMessage message = BenchMessage(CModuleHost::Fresh("bench.nobody"), kind);
    for (auto _ : state)
        sender.Client().SendAsync(message);
    state.SetItemsProcessed(state.iterations());
}

void BM_DirectSendAsync(benchmark::State& state) { DirectSendAsync(state, EMessage::Bare); }
BENCHMARK(BM_DirectSendAsync);

void BM_DirectSendAsyncSameMessage(benchmark::State& state) { DirectSendAsync(state, EMessage::AsTheServiceSendsIt); }
BENCHMARK(BM_DirectSendAsyncSameMessage);

// A loaded service and a component that sends through its IPC_SEND_HANDLERS
// handler, keeping its dispatcher name, key and name-manager handle.
class CServiceSender
{
public:
    CServiceSender()
        : m_address(CModuleHost::Fresh("bench.out")),
          m_loaded(m_host.Load(CModuleHost::ConfigXml("", CModuleHost::Subject(m_address))) == 0),
          m_key(m_address), m_nameMgr(MessageServices::GetNameMgr())
    {
    }
    bool Loaded() const { return m_loaded; }
    int Send(CNXMessage& message) { return m_nameMgr->Dispatch(m_dispatcher, m_key, message); }

private:
    CModuleHost m_host;
    const std::string m_address;
    const bool m_loaded;
    const KVString m_dispatcher {"IPC_SEND_HANDLERS"};
    const KVString m_key;
    NXSmartPtr<MessageServices::NameMgr> m_nameMgr;
};

// A component sending through the service's IPC_SEND_HANDLERS handler.
void BM_SendThroughService(benchmark::State& state)
{
    ConfigureTracing(ETracing::Off);
    CServiceSender sender;
    if (!sender.Loaded())
    {
        state.SkipWithError("the service did not load");
        return;
    }
    CNXMessage message = BenchMessage(CModuleHost::Fresh("bench.nobody"), EMessage::Bare);
    for (auto _ : state)
        benchmark::DoNotOptimize(sender.Send(message));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendThroughService);

// The realistic destination: registered by a peer client whose arrivals a
// thread of its own drains. Sends go in bursts, and each burst waits until
// the peer took it, so the queue stays short; the time is the sending
// thread's CPU time, which includes the delivery and the receiver's wake-ups.
class CDrainingPeer
{
public:
    CDrainingPeer() : m_address(CModuleHost::Fresh("bench.peer"))
    {
        m_peer.Register(m_address);
        m_draining = std::thread([this] { Drain(); });
    }
    CDrainingPeer(const CDrainingPeer&) = delete;
    CDrainingPeer& operator=(const CDrainingPeer&) = delete;
    ~CDrainingPeer()
    {
        m_stop = true;
        m_draining.join();
    }

    const std::string& Address() const { return m_address; }
    bool WaitFor(long count)
    {
        CUniqueLock lock(m_mutex);
        return lock.WaitFor(m_changed, std::chrono::seconds(30),
                            [&]() REQUIRES(m_mutex) { return m_count >= count; });
    }

private:
    void Drain()
    {
        CNXMessage arrival("", "", "", "");
        while (!m_stop.load())
        {
            if (m_peer.Client().Receive(arrival, 50) != VARO_RECEIVE_OK)
                continue;
            CLockGuard lock(m_mutex);
            ++m_count;
            m_changed.notify_one();
        }
    }

    const std::string m_address;
    CBusPeer m_peer;
    CMutex m_mutex;
    std::condition_variable m_changed;
    long m_count GUARDED_BY(m_mutex) = 0;
    std::atomic<bool> m_stop {false};
    std::thread m_draining;
};

template <class SendOne>
void SendInBursts(benchmark::State& state, CDrainingPeer& peer, SendOne sendOne)
{
    long expected = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < s_burst; ++i)
            sendOne();
        expected += s_burst;
        if (!peer.WaitFor(expected))
        {
            state.SkipWithError("the peer did not receive the messages");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * s_burst);
}

void DirectSendAsyncDelivered(benchmark::State& state, EMessage kind)
{
    ConfigureTracing(ETracing::Off);
    CDrainingPeer peer;
    CBusPeer sender;
    const CNXMessage message = BenchMessage(peer.Address(), kind);
    SendInBursts(state, peer, [&] { sender.Client().SendAsync(message); });
}

void BM_DirectSendAsyncDelivered(benchmark::State& state) { DirectSendAsyncDelivered(state, EMessage::Bare); }
BENCHMARK(BM_DirectSendAsyncDelivered);

void BM_DirectSendAsyncDeliveredSameMessage(benchmark::State& state)
{
    DirectSendAsyncDelivered(state, EMessage::AsTheServiceSendsIt);
}
BENCHMARK(BM_DirectSendAsyncDeliveredSameMessage);

void BM_SendThroughServiceDelivered(benchmark::State& state)
{
    ConfigureTracing(ETracing::Off);
    CServiceSender sender;
    if (!sender.Loaded())
    {
        state.SkipWithError("the service did not load");
        return;
    }
    CDrainingPeer peer;
    CNXMessage message = BenchMessage(peer.Address(), EMessage::Bare);
    SendInBursts(state, peer, [&] { benchmark::DoNotOptimize(sender.Send(message)); });
}
BENCHMARK(BM_SendThroughServiceDelivered);

// What the dispatcher alone costs: the same dispatch to a handler that does
// nothing (tells the service's share of the send path from the dispatcher's).
class CNullComponent
{
public:
    CNullComponent() = default;
    CNullComponent(const CNullComponent&) = delete;
    CNullComponent& operator=(const CNullComponent&) = delete;
    ~CNullComponent() { MessageServices::PurgeNameMgr_vp(this); }
    int Handle(CNXMessage&) { return 0; }
};

void BM_DispatchToEmptyHandler(benchmark::State& state)
{
    CNullComponent component;
    const KVString dispatcher("IPC_SEND_HANDLERS");
    const KVString key(CModuleHost::Fresh("bench.empty"));
    FuncRA<CNullComponent, int, CNXMessage&> handler(&component, &CNullComponent::Handle);
    MessageServices::GetNameMgr()->AddHandler(handler, dispatcher, key, "", 0);
    CNXMessage message("bench.src", "bench.nobody", "", "payload-16-bytes");
    auto nameMgr = MessageServices::GetNameMgr();
    for (auto _ : state)
        benchmark::DoNotOptimize(nameMgr->Dispatch(dispatcher, key, message));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchToEmptyHandler);

// Average number of messages one handle_output call receives for a burst,
// read from the service's own trace (not timed).
double AverageBatch()
{
    CModuleHost host;
    const std::string instance = CModuleHost::Fresh("BatchTrace");
    const std::string address = CModuleHost::Fresh("bench.batch");
    CTraceCapture capture(instance, {3, 9});
    if (host.Load(CModuleHost::ConfigXml(instance, CModuleHost::Subject(address))) != 0)
        return 0;
    CCountingComponent component;
    component.Listen(address);
    CBusPeer peer;
    const CNXMessage message("bench.src", address, "", "payload-16-bytes");
    for (int i = 0; i < 10 * s_burst; ++i)
        peer.Client().SendAsync(message);
    component.WaitFor(10 * s_burst);
    host.Remove();
    long calls = 0;
    long received = 0;
    for (const CTraceRecord& record : capture.Records())
    {
        if (record.m_scope.find("varoSvc::handle_output()") == std::string::npos)
            continue;
        if (record.m_level == 9 && record.m_text == "entry")
            ++calls;
        else if (record.m_level == 3 && record.m_text.find(", Msg Count=") != std::string::npos)
            ++received;
    }
    return calls > 0 ? static_cast<double>(received) / static_cast<double>(calls) : 0;
}

// Keeps every rate and prints the ratios once all benchmarks ran.
class CRatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With repetitions the median stands for the benchmark; a single
        // run stands for itself.
        for (const Run& run : runs)
        {
            const auto items = run.counters.find("items_per_second");
            if (items == run.counters.end() || run.error_occurred)
                continue;
            // Aggregates follow their repetitions.
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
                m_rates[run.run_name.str()] = items->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const
    {
        std::printf("\nratios (same run):\n");
        Ratio("inbound, 1 key / raw inproc", "BM_InboundTracingOff/1/real_time", "BM_RawInprocSendToReceive/real_time");
        Ratio("inbound, 100 keys / raw inproc", "BM_InboundTracingOff/100/real_time",
              "BM_RawInprocSendToReceive/real_time");
        Ratio("inbound, 1,000 keys (one matching) / 1 key (target >= 0.8)", "BM_InboundTracingOff/1000/real_time",
              "BM_InboundTracingOff/1/real_time");
        Ratio("send through IPC_SEND_HANDLERS / direct SendAsync of a bare message, no registrant",
              "BM_SendThroughService", "BM_DirectSendAsync");
        Ratio("send through IPC_SEND_HANDLERS / direct SendAsync of the same message, no registrant",
              "BM_SendThroughService", "BM_DirectSendAsyncSameMessage");
        Ratio("send through IPC_SEND_HANDLERS / direct SendAsync of a bare message, delivered (target >= 0.8)",
              "BM_SendThroughServiceDelivered", "BM_DirectSendAsyncDelivered");
        Ratio("send through IPC_SEND_HANDLERS / direct SendAsync of the same message, delivered",
              "BM_SendThroughServiceDelivered", "BM_DirectSendAsyncDeliveredSameMessage");
        Ratio("inbound, default tracing / tracing off (target >= 0.9)", "BM_InboundTracingDefault/1/real_time",
              "BM_InboundTracingOff/1/real_time");
        Ratio("inbound, level 3 on / tracing off", "BM_InboundTracingLevel3/1/real_time",
              "BM_InboundTracingOff/1/real_time");
    }

private:
    void Ratio(const char* what, const std::string& measured, const std::string& anchor) const
    {
        const auto m = m_rates.find(measured);
        const auto a = m_rates.find(anchor);
        if (m == m_rates.end() || a == m_rates.end() || a->second <= 0)
            std::printf("  %-92s  (not measured in this run)\n", what);
        else
            std::printf("  %-92s  %.2f\n", what, m->second / a->second);
    }

    std::map<std::string, double> m_rates;
};
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    std::printf("  %-92s  %.1f\n", "average messages per handle_output (burst of 10000)", AverageBatch());
    benchmark::Shutdown();
    return 0;
}
