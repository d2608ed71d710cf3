#ifndef MESSAGING_NATS_CNATSCONNECTION_H
#define MESSAGING_NATS_CNATSCONNECTION_H

#include "messaging/CBusStatus.h"
#include "messaging/CNXMessage.h"
#include "messaging/ITransport.h"
#include "messaging/nats/CNatsEventLoop.h"
#include "messaging/nats/CNatsHealth.h"
#include "messaging/nats/CNatsSettings.h"

#include <nats/nats.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

struct CNatsRegistration;

// One cnats connection of the client with the loop that drives its socket:
// opening and closing it, sending, and subscribing. The connection and the
// loop change only in Connect and in the steps of a close, which the
// transport never runs beside another call of its own.
class CNatsConnection
{
public:
    // `afterRead` runs on the loop thread to take out what the reads
    // brought; `onSlowConsumer` on a thread of the library's when a
    // subscription drops messages.
    CNatsConnection(const CNatsSettings& settings, IArrivalSink& sink, std::function<void()> afterRead,
                    std::function<void(natsSubscription*)> onSlowConsumer);
    CNatsConnection(const CNatsConnection&) = delete;
    CNatsConnection& operator=(const CNatsConnection&) = delete;

    // Throws CVAROError when the options are refused or no server answers
    // (within VARO_BUS_START_WAIT_MS, when that is set).
    void Connect(const std::string& connectionName);
    bool IsOpen() const { return m_conn != nullptr; }
    bool Closing() const { return m_health.Closing(); }

    // A close in three steps, so that the registrations go between them:
    // StartClosing (no Register starts any more), Shut (what was sent is
    // flushed within the stop's budget, then the loop ends and the library
    // closes; no callback of it runs afterwards), Destroy.
    void StartClosing() { m_health.StartClosing(); }
    // `beforeClose` runs once the loop has ended and before the library
    // closes: the subscriptions are still there, and nothing adds to them.
    void Shut(const std::function<void()>& beforeClose = {});
    void Destroy();

    // The client's sends, with the texts of `context` and `use` on failure.
    void Send(const CNXMessage& message, const char* context, const char* use);

    // With a handler, the library calls it on a thread of its own; without
    // one, the subscription is the loop's to drain. The closure of the
    // handler is the registration.
    natsSubscription* Subscribe(CNatsRegistration& reg, const std::string& subject, const char* queue,
                                natsMsgHandler handler);
    // For a subscription that is out of the connection already (by an
    // unsubscribe or the connection's close): see CNatsEventLoop::WaitOutRead.
    void DestroyUnsubscribed(natsSubscription* sub);
    // Waits until the server has seen what was sent, or the connect timeout;
    // NATS_OK when it has.
    natsStatus Flush();
    // The same within `timeout`.
    natsStatus Flush(std::chrono::milliseconds timeout);
    // Writes what is buffered on the calling thread.
    void WriteNow()
    {
        if (m_loop)
            m_loop->WriteNow();
    }

    natsConnection* Handle() const { return m_conn; }
    CNatsEventLoop* Loop() const { return m_loop.get(); }

    // All of the status but the drops.
    CBusStatus Status() const;

    // The server closes a connection that sends a longer protocol line than
    // it takes, and the client library does not reopen it: such an address
    // is refused before it goes out.
    void CheckLine(std::size_t addressBytes, const std::string& address, const char* context, const char* use) const
    {
        if (!FitsLine(addressBytes))
            LineTooLong(addressBytes, address, context, use);
    }
    bool FitsLine(std::size_t addressBytes) const
    {
        return addressBytes + s_lineOverhead <= static_cast<std::size_t>(m_settings.m_maxControlLine);
    }

private:
    // One round over the URL list; the connection is open when it returns
    // NATS_OK. Throws CVAROError when the options are refused.
    natsStatus Attempt(const std::string& connectionName);
    static void OnAsyncError(natsConnection* nc, natsSubscription* sub, natsStatus err, void* closure);
    std::string ConnectedUrl() const { return CNatsHealth::ConnectedUrl(m_conn, m_settings); }
    // Out of line, so that the texts' strings cost the sending path nothing.
    [[noreturn]] __attribute__((noinline, cold)) void SendFailed(natsStatus s, const std::string& destination,
                                                                 const char* context, const char* use) const;
    [[noreturn]] __attribute__((noinline, cold)) void LineTooLong(std::size_t addressBytes, const std::string& address,
                                                                  const char* context, const char* use) const;

    // What a protocol line holds besides its addresses: the operation, the
    // numbers (a subscription's id, the sizes), the blanks and the line end,
    // and for a UNIQUE claim its reply inbox.
    static constexpr std::size_t s_lineOverhead = 64;

    const CNatsSettings& m_settings;
    IArrivalSink& m_sink;
    const std::function<void()> m_afterRead;
    const std::function<void(natsSubscription*)> m_onSlowConsumer;
    CNatsHealth m_health;
    natsConnection* m_conn = nullptr;
    natsOptions* m_opts = nullptr;
    // Our own thread drives the socket (see CNatsEventLoop): a send is
    // written as soon as the loop sees it, and a receiver about to wait
    // writes what is buffered itself.
    std::unique_ptr<CNatsEventLoop> m_loop;
};

#endif
