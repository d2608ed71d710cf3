// A durable address through CVARO against a raw cnats JetStream pull
// consumer that acknowledges each message, both reading the same stream
// on one nats-server started for the run (JetStream on, its store in the
// server's folder). Each round gives each side a fresh durable consumer of
// the whole stream, in alternating order, and reports the median of the
// per-round ratios CVARO / raw:
//   Inbound   ratio = CVARO receive-and-acknowledge rate / raw fetch-and-ack rate (target >= 0.8)
//   Outbound  ratio = CVARO sends into the stream / raw publishes with acknowledgment (target >= 0.8)
#include "CNatsServer.h"

#include "messaging/CDurable.h"
#include "messaging/CVARO.h"

#include "CPairedRounds.h"

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using CClock = std::chrono::steady_clock;

// The messages every inbound round must read in full; a round that gets fewer reports a rate of 0.
constexpr long s_stored = 100000;
constexpr long s_sent = 5000;
const std::string s_stream = "BENCH";
const std::string s_subject = "bench.durable";
const std::string s_payload(128, 'x');

// Started at the first call and shared by both sides of every round; destroyed at exit.
CNatsServer& Server()
{
    static CNatsServer s_server(std::string(), true);
    return s_server;
}

double Seconds(CClock::time_point start) { return std::chrono::duration<double>(CClock::now() - start).count(); }

void Check(natsStatus s, const char* what)
{
    if (s != NATS_OK)
        throw std::runtime_error(std::string("benchmark: ") + what + ": " + natsStatus_GetText(s));
}

// A connection with its JetStream context, new for each raw round. The context belongs to the
// connection and is therefore destroyed first.
struct CRaw
{
    natsConnection* m_nc = nullptr;
    jsCtx* m_js = nullptr;
    CRaw()
    {
        Check(natsConnection_ConnectTo(&m_nc, Server().Url().c_str()), "connect");
        Check(natsConnection_JetStream(&m_js, m_nc, nullptr), "JetStream context");
    }
    ~CRaw()
    {
        jsCtx_Destroy(m_js);
        natsConnection_Destroy(m_nc);
    }
};

// The stream with s_stored messages, made once.
void Fill()
{
    static bool s_filled = false;
    if (s_filled)
        return;
    CRaw raw;
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    // The config only borrows these pointers, so the array and the strings must live until
    // js_AddStream returns.
    const char* subjects[] = {s_subject.c_str()};
    config.Name = s_stream.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    Check(js_AddStream(nullptr, raw.m_js, &config, nullptr, nullptr), "add the stream");
    // Queues the message without waiting for its acknowledgment, which makes filling fast. The
    // wait below is what keeps a round from starting on a stream that is still being filled.
    for (long i = 0; i < s_stored; ++i)
        Check(js_PublishAsync(raw.m_js, s_subject.c_str(), s_payload.data(), static_cast<int>(s_payload.size()), nullptr),
              "fill the stream");
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = 30000;
    Check(js_PublishAsyncComplete(raw.m_js, &wait), "wait for the stream's acknowledgments");
    // Set last, so a fill that threw is not taken for a finished one.
    s_filled = true;
}

// One counter serves both sides, giving names such as raw1 and varo2 that do not recur in a run. A
// durable consumer keeps its position under its name, so a reused one would resume after the
// messages already acknowledged.
std::string NextConsumer(const char* side)
{
    static int s_round = 0;
    return std::string(side) + std::to_string(++s_round);
}

double RawInbound()
{
    CRaw raw;
    const std::string consumer = NextConsumer("raw");
    jsConsumerConfig config;
    jsConsumerConfig_Init(&config);
    config.Durable = consumer.c_str();
    config.AckPolicy = js_AckExplicit;
    Check(js_AddConsumer(nullptr, raw.m_js, s_stream.c_str(), &config, nullptr, nullptr), "add the raw consumer");
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = s_stream.c_str();
    options.Consumer = consumer.c_str();
    // Leaves acknowledging to the loop below.
    options.ManualAck = true;
    natsSubscription* sub = nullptr;
    Check(js_PullSubscribe(&sub, raw.m_js, s_subject.c_str(), consumer.c_str(), nullptr, &options, nullptr),
          "subscribe the raw consumer");
    // Consumer and subscription already exist here, so the rate covers fetching and acknowledging
    // alone.
    const auto start = CClock::now();
    long received = 0;
    while (received < s_stored)
    {
        natsMsgList list {nullptr, 0};
        // Asks for up to 64 messages and waits at most 2 s. A failure ends the loop, and the short
        // count then makes the result 0.
        if (natsSubscription_Fetch(&list, sub, 64, 2000, nullptr) != NATS_OK)
            break;
        // natsMsg_Ack sends the acknowledgment without waiting for the server to confirm it. It
        // must come before the list is destroyed, which frees the messages too.
        for (int i = 0; i < list.Count; ++i)
            natsMsg_Ack(list.Msgs[i], nullptr);
        received += list.Count;
        natsMsgList_Destroy(&list);
    }
    const double rate = static_cast<double>(received) / Seconds(start);
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    return received == s_stored ? rate : 0;
}

CDurableSettings Settings(const std::string& consumer)
{
    CDurableSettings settings;
    settings.m_stream = s_stream;
    settings.m_consumer = consumer;
    return settings;
}

double VaroInbound()
{
    CVARO client(Server().Url());
    const auto start = CClock::now();
    client.RegisterDurable(s_subject, VARO_REG_SHARED, Settings(NextConsumer("varo")));
    CNXMessage message("", "", "", "");
    long received = 0;
    // The count is tested first, so no further Receive waits out its 2 s once the last message is
    // in.
    while (received < s_stored && client.Receive(message, 2000) == VARO_RECEIVE_OK)
    {
        // Uses the handle before the next Receive fills the same message object again.
        client.Acknowledge(message.GetDeliveryHandle());
        ++received;
    }
    const double rate = static_cast<double>(received) / Seconds(start);
    client.Unregister(s_subject);
    return received == s_stored ? rate : 0;
}

double RawOutbound()
{
    CRaw raw;
    const auto start = CClock::now();
    for (long i = 0; i < s_sent; ++i)
    {
        jsPubOptions options;
        jsPubOptions_Init(&options);
        // JetStream drops a message whose id it has seen within its duplicate window. The index
        // restarts at 0 each round, so the clock value keeps ids of different rounds apart.
        const std::string id = "raw-" + std::to_string(CClock::now().time_since_epoch().count()) + "-" + std::to_string(i);
        options.MsgId = id.c_str();
        jsPubAck* ack = nullptr;
        // Returns only when the server has acknowledged, so one message is under way at a time.
        Check(js_Publish(&ack, raw.m_js, s_subject.c_str(), s_payload.data(), static_cast<int>(s_payload.size()),
                         &options, nullptr),
              "raw publish");
        jsPubAck_Destroy(ack);
    }
    return static_cast<double>(s_sent) / Seconds(start);
}

double VaroOutbound()
{
    CVARO client(Server().Url());
    // Done before the clock starts, so that only the sends are timed.
    client.DeclareStream(s_stream, s_subject);
    const auto start = CClock::now();
    for (long i = 0; i < s_sent; ++i)
        client.SendAsync(CNXMessage("", s_subject, "", s_payload));
    return static_cast<double>(s_sent) / Seconds(start);
}


void Inbound(benchmark::State& state)
{
    Fill();
    CPairedRounds::Run(state, RawInbound, VaroInbound, false);
}

void Outbound(benchmark::State& state)
{
    // Needed here too: it creates the stream that RawOutbound publishes into, also when this
    // benchmark runs alone.
    Fill();
    CPairedRounds::Run(state, RawOutbound, VaroOutbound, false);
}
} // namespace

// Inbound comes first, while the stream holds exactly s_stored messages. Outbound adds to the same
// stream, and with more than 100000 in it, 1563 full fetches of 64 would give 100032, which the
// equality test in RawInbound turns into a rate of 0.
BENCHMARK(Inbound)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Outbound)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
