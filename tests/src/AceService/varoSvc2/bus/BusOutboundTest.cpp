/*
 * Checks what the service does with messages its components hand it for the bus, through the send
 * and the publish dispatcher alike. The fixture loads a service with one address and registers a
 * peer on the same bus; a test dispatches a message under the service's address and reads at the
 * peer what came out. Refusals go through ExpectRefused, which checks the exception and then the
 * path's continued use. The size limit is tested on NATS alone, through an alias of the fixture.
 */
#include "CBridgeTest.h"

#include "KVException.h"

#include <algorithm>
#include <string>

namespace
{
const unsigned long s_messageHandling = 0x1004; // ERR_MESSAGE_HANDLING of the module

struct COperation
{
    const char* m_dispatcher;
    const char* m_clientUse; // the client operation the service calls, as its failures name it
};
const COperation s_operations[] = {
    {"IPC_SEND_HANDLERS", "SendAsync"},
    {"IPC_PUBLISH_HANDLERS", "Publish"},
};

// Takes its argument by value, so sorting leaves the message's own attributes in their order.
CNXMessage::Attributes Sorted(CNXMessage::Attributes attributes)
{
    std::sort(attributes.begin(), attributes.end());
    return attributes;
}

class BusOutboundTest : public CBridgeTest
{
protected:
    void SetUp() override
    {
        // The peer's address must exist before any test calls Outgoing, which uses it as the
        // destination.
        m_peerAddress = CModuleHost::Fresh("peer");
        LoadOneAddress("out", m_address);
        m_peer.Register(m_peerAddress);
    }

    CNXMessage Outgoing(const std::string& contents = "payload") const
    {
        CNXMessage message("component.source", m_peerAddress, "component.reply", contents);
        message.SetMessageAttribute("priority", "high");
        message.SetMessageAttribute("trace id", " spaced value "); // travels encoded on NATS
        message.SetSendOption(5);
        return message;
    }

    // Dispatches `message` through `operation` and expects the failure the
    // client reports: a message exception whose context and text hold the
    // fragments, "%" standing for the client operation. Then a next message
    // shows that nothing of the failed one went out.
    void ExpectRefused(const COperation& operation, CNXMessage message, const std::string& contextFragment,
                       const std::string& textFragment)
    {
        auto expand = [&operation](std::string text) {
            // Only the first "%" is replaced: for Publish, "CNatsTransport::%" becomes
            // "CNatsTransport::Publish".
            const auto mark = text.find('%');
            if (mark != std::string::npos)
                text.replace(mark, 1, operation.m_clientUse);
            return text;
        };
        try
        {
            CTestComponent::Dispatch(operation.m_dispatcher, m_address, message);
            ADD_FAILURE() << "no exception";
        }
        catch (KVObjectException<CNXMessage>& error)
        {
            EXPECT_EQ(error.GetErrorCode(), s_messageHandling);
            EXPECT_NE(error.GetErrorContext().find(expand(contextFragment)), std::string::npos)
                << error.GetErrorContext();
            EXPECT_NE(error.GetErrorMessage().find(expand(textFragment)), std::string::npos) << error.GetErrorMessage();
            EXPECT_EQ(error.object, message);
        }
        // The service marks the message before the client refuses it, so the mark is there even
        // after a failure.
        EXPECT_EQ(message.GetMessageAttribute("TRANSPORT_TYPE"), "VARO");

        CNXMessage next = Outgoing("after the refused one");
        EXPECT_EQ(CTestComponent::Dispatch(operation.m_dispatcher, m_address, next), 0);
        // Receive returns the earliest arrival, so a refused message that had reached the peer
        // would show up here with other contents.
        const auto received = m_peer.Receive();
        ASSERT_TRUE(received.has_value());
        EXPECT_EQ(received->GetContents(), next.GetContents());
    }

    std::string m_address;
    std::string m_peerAddress;
};
} // namespace

VARO_ON_EVERY_BUS(BusOutboundTest);

TEST_P(BusOutboundTest, SendAndPublishReachThePeerWhole)
{
    for (const COperation& operation : s_operations)
    {
        SCOPED_TRACE(operation.m_dispatcher);
        // Made anew for each operation, because the dispatch writes TRANSPORT_TYPE into the
        // message it is given.
        CNXMessage message = Outgoing();
        EXPECT_EQ(CTestComponent::Dispatch(operation.m_dispatcher, m_address, message), 0);
        EXPECT_EQ(message.GetMessageAttribute("TRANSPORT_TYPE"), "VARO");

        const auto received = m_peer.Receive();
        ASSERT_TRUE(received.has_value());
        EXPECT_EQ(received->GetSourceAddress(), "component.source");
        EXPECT_EQ(received->GetDestinationAddress(), m_peerAddress);
        EXPECT_EQ(received->GetReplyAddress(), "component.reply");
        EXPECT_EQ(received->GetContents(), "payload");
        // The caller's attributes and the service's mark; NATS headers keep no order.
        EXPECT_EQ(Sorted(received->GetMessageAttributes()), Sorted(message.GetMessageAttributes()));
    }
}

TEST_P(BusOutboundTest, ADestinationThatIsNotConcreteIsRefused)
{
    struct CCase
    {
        const char* m_name;
        const char* m_destination;
    };
    // "peer.*" is a valid pattern to subscribe to but names no single address to send to.
    const CCase cases[] = {
        {"destination with a blank", "bad destination"},
        {"wildcard destination", "peer.*"},
    };
    for (const COperation& operation : s_operations)
        for (const CCase& c : cases)
        {
            SCOPED_TRACE(std::string(operation.m_dispatcher) + ", " + c.m_name);
            CNXMessage message = Outgoing();
            message.SetDestinationAddress(c.m_destination);
            // For SendAsync the text must hold "refused for SendAsync".
            ExpectRefused(operation, message, "CAddressRules::CheckConcrete", "refused for %");
        }
}

namespace
{
// The server's own limits: NATS alone.
using NatsOutboundTest = BusOutboundTest;
} // namespace

// The alias gives the same fixture a second suite name, so tests under it run with the NATS
// parameter and not on the embedded bus.
INSTANTIATE_TEST_SUITE_P(Buses, NatsOutboundTest, ::testing::Values(EBus::Nats), BusName);

// The test server takes at most 2 MiB per message.
TEST_P(NatsOutboundTest, AMessageLargerThanTheServersMaxPayloadIsRefused)
{
    for (const COperation& operation : s_operations)
    {
        SCOPED_TRACE(operation.m_dispatcher);
        // 3 << 20 is 3,145,728 bytes, above the server's 2,097,152; the message sent after it is
        // small and must still pass.
        ExpectRefused(operation, Outgoing(std::string(3 << 20, 'x')), "CNatsTransport::%", "% to \"");
    }
}
