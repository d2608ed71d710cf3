#ifndef EXAMPLES_ECHO_CECHOCOMPONENT_H
#define EXAMPLES_ECHO_CECHOCOMPONENT_H

#include <string>

class CNXMessage;

// Receives the messages that the bridge delivers for one bus address and
// sends each one's contents back to its reply address, through the send
// handler that the bridge keeps for that address.
class CEchoComponent
{
public:
    explicit CEchoComponent(std::string address);
    CEchoComponent(const CEchoComponent&) = delete;
    CEchoComponent& operator=(const CEchoComponent&) = delete;
    ~CEchoComponent();

    // Throws CNXException when the bridge has no send handler for the
    // address: the echo could then never answer.
    void Start();
    void Stop() noexcept;

    // The handler under "INITIAL_DISPATCH_TYPE". A failed send leaves as an
    // exception, so that the bridge reports it to the error hook.
    int OnMessage(CNXMessage& message);

    const std::string& Address() const { return m_address; }

private:
    std::string m_address;
    std::string m_traceInstance;
};

#endif
