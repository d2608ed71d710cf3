// A plain NATS client, as a program without this library has: publishes a
// number of messages of one size on a subject, flushes, and exits.
//   backlog_sender <url> <subject> <count> <bytes>
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf(stderr, "usage: backlog_sender <url> <subject> <count> <bytes>\n");
        return 2;
    }
    const long count = std::atol(argv[3]);
    const std::string payload(static_cast<std::size_t>(std::atol(argv[4])), 'x');
    natsConnection* nc = nullptr;
    natsStatus s = natsConnection_ConnectTo(&nc, argv[1]);
    for (long i = 0; s == NATS_OK && i < count; ++i)
        s = natsConnection_Publish(nc, argv[2], payload.data(), static_cast<int>(payload.size()));
    if (s == NATS_OK)
        s = natsConnection_FlushTimeout(nc, 60000);
    if (s != NATS_OK)
        std::fprintf(stderr, "backlog_sender: %s\n", natsStatus_GetText(s));
    natsConnection_Destroy(nc);
    nats_Close();
    return s == NATS_OK ? 0 : 1;
}
