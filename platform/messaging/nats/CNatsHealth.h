#ifndef MESSAGING_NATS_CNATSHEALTH_H
#define MESSAGING_NATS_CNATSHEALTH_H

#include "CMutex.h"
#include "messaging/CNXMessage.h"
#include "messaging/nats/CNatsEventLoop.h"
#include "messaging/nats/CNatsSettings.h"

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <random>
#include <string>

// The connection's health as its callbacks see it: outages and returns,
// the outage buffer, lame duck mode, and a close for good, each told to the
// operator once and when it matters.
class CNatsHealth
{
public:
    explicit CNatsHealth(const CNatsSettings& settings) : m_settings(settings) {}
    CNatsHealth(const CNatsHealth&) = delete;
    CNatsHealth& operator=(const CNatsHealth&) = delete;

    // Hands the callbacks to the connection options; `loop` drives the
    // connection's socket and tells a link found dead by its pings.
    natsStatus Install(natsOptions* opts, CNatsEventLoop& loop);

    // Before a connection opens.
    void Reset() EXCLUDES(m_closedMutex, m_healthMutex);
    // The connection opened, to this server.
    void Connected(const std::string& server) EXCLUDES(m_healthMutex);

    // An orderly close begins: its disconnect is no outage, and no Register
    // starts during it.
    void StartClosing() { m_closing = true; }
    bool Closing() const { return m_closing; }
    // Returns once the library has reported the close, or after `wait`.
    bool WaitClosed(std::chrono::seconds wait) EXCLUDES(m_closedMutex);

    // Read by every send, so that only sends during an outage look at the
    // buffer.
    bool Away() const { return m_away.load(std::memory_order_relaxed); }
    // The sends that went into the outage buffer, as the protocol lines they
    // make.
    std::int64_t AwayBytes() const { return m_awayBytes.load(); }
    // A send during an outage: the buffer it went into, once at half and
    // once full, so that an operator sees the loss coming.
    __attribute__((noinline, cold)) void NoteBuffered(natsStatus s, const CNXMessage& message);

    // The server a connection reports, without credentials; the URL list
    // when it reports none.
    static std::string ConnectedUrl(natsConnection* conn, const CNatsSettings& settings);

private:
    static void OnDisconnected(natsConnection* nc, void* closure);
    static int64_t OnReconnectDelay(natsConnection* nc, int attempts, void* closure);
    static void OnReconnected(natsConnection* nc, void* closure);
    static void OnLameDuck(natsConnection* nc, void* closure);
    static void OnClosed(natsConnection* nc, void* closure);
    void StartOutageLocked(std::chrono::steady_clock::time_point now) REQUIRES(m_healthMutex);

    const CNatsSettings& m_settings;
    // Set before the connection opens; its loop outlives every callback.
    std::atomic<CNatsEventLoop*> m_loop {nullptr};

    CMutex m_closedMutex;
    std::condition_variable m_closedSignal;
    bool m_closed GUARDED_BY(m_closedMutex) = false;

    std::atomic<bool> m_closing {false};
    std::atomic<bool> m_away {false};
    // The library does not say how much its outage buffer holds: the sends
    // that went into it are counted here.
    std::atomic<std::int64_t> m_awayBytes {0};
    std::atomic<bool> m_bufferHalfTraced {false};
    std::atomic<bool> m_bufferFullTraced {false};
    CMutex m_healthMutex;
    std::string m_server GUARDED_BY(m_healthMutex); // the last one connected to
    // The start of the outage, set by whichever of the disconnect (on the
    // callback thread) and the first failed round (on the reconnect thread)
    // comes first.
    std::chrono::steady_clock::time_point m_awaySince GUARDED_BY(m_healthMutex);
    bool m_awayKnown GUARDED_BY(m_healthMutex) = false;
    std::chrono::steady_clock::time_point m_roundTraced GUARDED_BY(m_healthMutex);
    std::minstd_rand m_jitter {std::random_device {}()}; // the library's reconnect thread only
};

#endif
