// The NATS header codec, both ways a message meets it:
// - an arrival as the client library builds it from the bytes a server sent
//   (header block and payload), decoded into a message whose storage held
//   another message before;
// - a message this client sends: its source and attributes go into headers,
//   the header block travels as the protocol writes it, and what the
//   receiver decodes must be what was sent.
#include "FuzzRequire.h"

#include "messaging/CAddressRules.h"
#include "messaging/CNXMessage.h"
#include "messaging/nats/CNatsCodec.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <nats/nats.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

// The client library's own functions that make a message of what it read
// from the socket (`buf`: the header block, `hdrLen` bytes or 0 for none,
// then the payload), which every arrival goes through, and that free one.
// Not in its public header, but exported.
extern "C" void natsMsg_free(void* object);
extern "C" natsStatus natsMsg_create(natsMsg** newMsg, const char* subject, int subjLen, const char* reply,
                                     int replyLen, const char* buf, int bufLen, int hdrLen);

namespace
{
const char* const s_target = "NATS codec";

// natsMsg_Destroy hands a message to the library's collector thread, so a
// run would end with its allocations still live and the leak check would
// scan the heap after every input; freed here, at once, as the collector
// would.
struct CMsgDeleter
{
    void operator()(natsMsg* msg) const { natsMsg_free(msg); }
};
using CMsgHandle = std::unique_ptr<natsMsg, CMsgDeleter>;

CMsgHandle Arrival(const std::string& subject, const std::string& reply, const std::string& headers,
                   const std::string& payload)
{
    const std::string buffer = headers + payload;
    natsMsg* msg = nullptr;
    if (natsMsg_create(&msg, subject.c_str(), static_cast<int>(subject.size()), reply.c_str(),
                       static_cast<int>(reply.size()), buffer.data(), static_cast<int>(buffer.size()),
                       static_cast<int>(headers.size())) != NATS_OK)
        return nullptr;
    return CMsgHandle(msg);
}

// The header block as the protocol writes it: a status line, one
// "key: value" line per value, an empty line.
std::string WireHeaders(natsMsg* msg)
{
    std::string block = "NATS/1.0\r\n";
    const char** keys = nullptr;
    int keyCount = 0;
    if (natsMsgHeader_Keys(msg, &keys, &keyCount) == NATS_OK)
    {
        for (int k = 0; k < keyCount; ++k)
        {
            const char** values = nullptr;
            int valueCount = 0;
            if (natsMsgHeader_Values(msg, keys[k], &values, &valueCount) != NATS_OK)
                continue;
            for (int v = 0; v < valueCount; ++v)
                block += std::string(keys[k]) + ": " + values[v] + "\r\n";
            std::free(static_cast<void*>(values));
        }
        std::free(static_cast<void*>(keys));
    }
    return block + "\r\n";
}

// True when no header key of `msg` begins another.
bool PrefixFree(natsMsg* msg)
{
    const char** keys = nullptr;
    int count = 0;
    if (natsMsgHeader_Keys(msg, &keys, &count) != NATS_OK)
        return true;
    bool free = true;
    for (int i = 0; i < count && free; ++i)
        for (int j = 0; j < count && free; ++j)
            free = i == j || std::strncmp(keys[i], keys[j], std::strlen(keys[i])) != 0;
    std::free(static_cast<void*>(keys));
    return free;
}

void DecodeArrival(FuzzedDataProvider& input)
{
    const std::string subject = input.ConsumeRandomLengthString(256);
    const std::string reply = input.ConsumeRandomLengthString(256);
    const std::string headers = input.ConsumeRandomLengthString(8192);
    const std::string payload = input.ConsumeRemainingBytesAsString();
    // Two messages of the same bytes: the client library parses headers on
    // first use and answers a second look at a header block it could not
    // parse differently, and the transport decodes each arrival once.
    CMsgHandle msg = Arrival(subject, reply, headers, payload);
    CMsgHandle twin = Arrival(subject, reply, headers, payload);
    if (!msg || !twin)
        return;

    CNXMessage fresh("", "", "", "");
    CNatsCodec::Decode(msg.get(), fresh);
    CNXMessage reused("old.source", "old.destination", "old.reply", std::string(300, 'x'));
    reused.SetMessageAttribute("old-key", "old value");
    reused.SetSendOption(4);
    CNatsCodec::Decode(twin.get(), reused);
    FuzzRequire(reused == fresh, s_target, "an arrival decoded into a used message equals one decoded afresh");
    FuzzRequire(std::is_sorted(fresh.GetMessageAttributes().begin(), fresh.GetMessageAttributes().end()), s_target,
                "decoded attributes are ordered by key");
    std::ostringstream trace;
    trace << fresh;
}

void RoundTrip(FuzzedDataProvider& input)
{
    // The reply address travels in the protocol line, not in a header: only
    // one the client accepts as an address goes out.
    std::string reply = input.ConsumeBool() ? input.ConsumeRandomLengthString(64) : std::string();
    if (!CAddressRules::IsAcceptable(reply, false))
        reply.clear();
    CNXMessage sent(input.ConsumeRandomLengthString(256), "fuzz.destination", reply, "");
    const int attributes = input.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < attributes; ++i)
    {
        const std::string key = input.ConsumeRandomLengthString(64);
        sent.SetMessageAttribute(key, input.ConsumeRandomLengthString(256));
    }
    sent.SetContents(input.ConsumeRemainingBytesAsString());

    natsMsg* raw = nullptr;
    const char* replyText = reply.empty() ? nullptr : reply.c_str();
    if (natsMsg_Create(&raw, sent.Destination().c_str(), replyText, sent.Contents().data(),
                       static_cast<int>(sent.Contents().size())) != NATS_OK)
        return;
    CMsgHandle outgoing(raw);
    // A refusal here fails the send loudly; only an accepted message must
    // arrive unchanged.
    if (CNatsCodec::NeedsHeaders(sent) && CNatsCodec::AddHeaders(sent, outgoing.get()) != NATS_OK)
        return;
    const std::string headers = CNatsCodec::NeedsHeaders(sent) ? WireHeaders(outgoing.get()) : std::string();
    // The receiving client library mixes up two keys one of which begins
    // the other when their hashes meet, so the codec writes none.
    FuzzRequire(PrefixFree(outgoing.get()), s_target, "no header key begins another");
    CMsgHandle arrived = Arrival(sent.Destination(), reply, headers, sent.Contents());
    FuzzRequire(arrived != nullptr, s_target, "the client library takes back the header block it wrote");

    CNXMessage received("", "", "", "");
    CNatsCodec::Decode(arrived.get(), received);
    CNXMessage::Attributes expected = sent.GetMessageAttributes();
    std::sort(expected.begin(), expected.end());
    CNXMessage wanted = sent;
    wanted.ClearMessageAttributes();
    for (const auto& attribute : expected)
        wanted.SetMessageAttribute(attribute.first, attribute.second);
    if (received != wanted)
    {
        std::ostringstream shown;
        shown << "sent:     " << wanted << "\nreceived: " << received << "\nheaders:  " << headers << "\n";
        std::fputs(shown.str().c_str(), stderr);
    }
    FuzzRequire(received.Source() == sent.Source(), s_target, "the source arrives as it was sent");
    FuzzRequire(received.Destination() == sent.Destination(), s_target, "the destination arrives as it was sent");
    FuzzRequire(received.Reply() == sent.Reply(), s_target, "the reply address arrives as it was sent");
    FuzzRequire(received.Contents() == sent.Contents(), s_target, "the contents arrive as they were sent");
    FuzzRequire(received.GetMessageAttributes() == expected, s_target, "the attributes arrive as they were sent");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool())
        RoundTrip(input);
    else
        DecodeArrival(input);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Messages are freed through the library's collector, which exists
    // only once the library is open, as the transport opens it.
    if (nats_Open(-1) != NATS_OK)
    {
        std::fprintf(stderr, "%s: nats_Open failed: the client library cannot start\n", s_target);
        std::abort();
    }
    return 0;
}
