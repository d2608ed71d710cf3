// The far side of the round-trip benchmarks, in a process of its own: answers
// every request on "bench.rtt.<mode>" (or on <subject>) until standard input
// closes.
//   nats_bench_responder <bus url> raw [<subject> [<idle subscriptions>]]
//       plain cnats, replies sent at once; the idle subscriptions, on
//       "<subject>.idle.<n>", are what the end-to-end benchmark compares the
//       host's start-up and memory per address with
//   nats_bench_responder <bus url> varo  CVARO Receive and SendAsync
#include "messaging/CVARO.h"

#include <nats/nats.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Set by RunVaro's main thread when input closes and polled by its answering thread; atomic
// because the two share it without a lock.
std::atomic<bool> s_stop {false};

void AnswerRaw(natsConnection* nc, natsSubscription*, natsMsg* msg, void*)
{
    // A message published without a reply subject gives null here; it gets no answer but is still
    // destroyed below.
    if (natsMsg_GetReply(msg))
        natsConnection_Publish(nc, natsMsg_GetReply(msg), natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
    // cnats hands the message over to the callback, so it must be destroyed on every path or each
    // request would leak.
    natsMsg_Destroy(msg);
}

int RunRaw(const char* url, const std::string& subject, long idle)
{
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    natsSubscription* sub = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, url);
    natsOptions_SetSendAsap(opts, true);
    if (natsConnection_Connect(&nc, opts) != NATS_OK)
        return 1;
    std::vector<natsSubscription*> idleSubs(static_cast<std::size_t>(idle), nullptr);
    for (long i = 0; i < idle; ++i)
        if (natsConnection_Subscribe(&idleSubs[static_cast<std::size_t>(i)], nc,
                                     (subject + ".idle." + std::to_string(i)).c_str(), &AnswerRaw,
                                     nullptr) != NATS_OK)
            return 1;
    // A flood must find the raw side holding what it cannot answer yet, not
    // dropping it: the loss figure is the host's.
    if (natsConnection_Subscribe(&sub, nc, subject.c_str(), &AnswerRaw, nullptr) != NATS_OK ||
        natsSubscription_SetPendingLimits(sub, -1, -1) != NATS_OK || natsConnection_Flush(nc) != NATS_OK)
        return 1;
    std::cout << "ready" << std::endl;
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0)
    {
    }
    for (natsSubscription* idleSub : idleSubs)
        natsSubscription_Destroy(idleSub);
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(nc);
    natsOptions_Destroy(opts);
    return 0;
}

int RunVaro(const char* url)
{
    CVARO client(url);
    client.Register("bench.rtt.varo", VARO_REG_SUBSCRIBED);
    std::thread answering([&client] {
        CNXMessage request("", "", "", "");
        while (!s_stop)
        {
            if (client.Receive(request, 100) != VARO_RECEIVE_OK || request.Reply().empty())
                continue;
            CNXMessage reply("", request.Reply(), "", request.Contents());
            client.SendAsync(reply);
        }
    });
    std::cout << "ready" << std::endl;
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0)
    {
    }
    // The flag must be set before the join, and the join must finish before client goes out of
    // scope, because the thread uses it by reference.
    s_stop = true;
    answering.join();
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 5)
    {
        std::cerr << "usage: nats_bench_responder <bus url> raw [<subject> [<idle subscriptions>]] | varo\n";
        return 2;
    }
    try
    {
        if (std::strcmp(argv[2], "raw") != 0)
            return RunVaro(argv[1]);
        return RunRaw(argv[1], argc > 3 ? argv[3] : "bench.rtt.raw", argc > 4 ? std::atol(argv[4]) : 0);
    }
    catch (const CNXException& error)
    {
        std::cerr << error.ReportErrorMessage() << "\n";
        return 1;
    }
}
