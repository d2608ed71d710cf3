#ifndef EXAMPLES_ECHO_CECHOCOMPONENT_H
#define EXAMPLES_ECHO_CECHOCOMPONENT_H

#include "CMutex.h"
#include "messaging/connection/CDropTrace.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class CNXMessage;

// Receives the messages that the bridge delivers for one bus address and
// sends each one's contents back to its reply address, through the send
// handler that the bridge keeps for that address.
class CEchoComponent
{
public:
    using CClock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` times the lines about messages without reply address.
    explicit CEchoComponent(std::string address, CClock clock = &std::chrono::steady_clock::now);
    CEchoComponent(const CEchoComponent&) = delete;
    CEchoComponent& operator=(const CEchoComponent&) = delete;
    ~CEchoComponent();

    // Throws CNXException when the bridge has no send handler for the
    // address: the echo could then never answer.
    void Start();
    // Also writes the count of messages without reply address not yet
    // traced.
    void Stop() noexcept;

    // The handler under "INITIAL_DISPATCH_TYPE". A failed send leaves as an
    // exception, so that the bridge reports it to the error hook.
    int OnMessage(CNXMessage& message);

    const std::string& Address() const { return m_address; }

private:
    // Any peer can send without a reply address, as fast as it likes: the
    // messages are counted, and the count traced at most once a second.
    // `message` is null for the last line, at the stop.
    void CountUnanswered(const CNXMessage* message, bool final);

    std::string m_address;
    std::string m_traceInstance;
    CClock m_clock;
    // The handler runs on the reactor thread and on whatever thread
    // dispatches to the address inside the host.
    CMutex m_unansweredMutex;
    std::uint64_t m_unanswered GUARDED_BY(m_unansweredMutex) = 0;
    CDropTrace m_unansweredTrace GUARDED_BY(m_unansweredMutex);
    std::string m_lastSource GUARDED_BY(m_unansweredMutex);
    std::size_t m_lastSize GUARDED_BY(m_unansweredMutex) = 0;
};

#endif
