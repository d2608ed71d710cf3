// The far side of the round-trip benchmark, in a process of its own: answers
// every request on "bench.rtt.<mode>" until standard input closes.
//   nats_bench_responder <bus url> raw   plain cnats, replies sent at once
//   nats_bench_responder <bus url> varo  CVARO Receive and SendAsync
#include "messaging/CVARO.h"

#include <nats/nats.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <thread>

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

int RunRaw(const char* url)
{
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    natsSubscription* sub = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, url);
    // Without this, cnats may leave a small publish in its buffer for the flusher thread, and that
    // delay would count in the measured round trip.
    natsOptions_SetSendAsap(opts, true);
    // The flush waits for the server's answer, so the subscription is in force before "ready"
    // tells the other side to begin.
    if (natsConnection_Connect(&nc, opts) != NATS_OK ||
        natsConnection_Subscribe(&sub, nc, "bench.rtt.raw", &AnswerRaw, nullptr) != NATS_OK ||
        natsConnection_Flush(nc) != NATS_OK)
        return 1;
    std::cout << "ready" << std::endl;
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0)
    {
    }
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
    if (argc != 3)
    {
        std::cerr << "usage: nats_bench_responder <bus url> raw|varo\n";
        return 2;
    }
    try
    {
        return std::strcmp(argv[2], "raw") == 0 ? RunRaw(argv[1]) : RunVaro(argv[1]);
    }
    catch (const CNXException& error)
    {
        std::cerr << error.ReportErrorMessage() << "\n";
        return 1;
    }
}
