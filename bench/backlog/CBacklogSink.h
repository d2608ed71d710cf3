#ifndef BENCH_BACKLOG_CBACKLOGSINK_H
#define BENCH_BACKLOG_CBACKLOGSINK_H

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

class CNXMessage;

// The far end of a backlog: a handler under "INITIAL_DISPATCH_TYPE" that
// holds up the reactor thread while a stall file exists, and counts what
// reaches it into a count file (rewritten every 50 ms). On the embedded bus
// it also floods its own address through the bridge's send handler, since
// nothing outside the host can reach that bus.
class CBacklogSink
{
public:
    struct CSettings
    {
        std::string m_address;
        std::string m_stallFile;   // empty: never stall
        std::string m_countFile;
        std::size_t m_flood = 0;   // messages to send at start; 0: none
        std::size_t m_floodBytes = 16;
    };

    explicit CBacklogSink(CSettings settings);
    CBacklogSink(const CBacklogSink&) = delete;
    CBacklogSink& operator=(const CBacklogSink&) = delete;
    ~CBacklogSink();

    void Start();
    void Stop() noexcept;
    int OnMessage(CNXMessage& message);

private:
    void WriteCounts();
    void Flood();

    CSettings m_settings;
    std::atomic<std::size_t> m_received {0};
    std::atomic<std::size_t> m_sent {0};
    std::atomic<bool> m_stop {false};
    std::thread m_writer;
    std::thread m_flooder;
};

#endif
