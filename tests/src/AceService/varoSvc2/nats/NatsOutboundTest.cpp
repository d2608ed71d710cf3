/*
 * Sends and publishes through the service to a peer on a nats-server. A good message must arrive
 * with its addresses, contents and attributes; one the client or the server's limit refuses must
 * come back to the caller as a KVObjectException that holds it. Every refused message is followed
 * by a good one on the same service, which shows that the failure left the connection usable. Both
 * tests run for each row of s_operations.
 */
#include "CNatsModuleTest.h"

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

// Takes a copy and sorts it, so two lists with the same entries in a different order compare equal
// and the message itself stays untouched.
CNXMessage::Attributes Sorted(CNXMessage::Attributes attributes)
{
    std::sort(attributes.begin(), attributes.end());
    return attributes;
}

class NatsOutboundTest : public CNatsModuleTest
{
protected:
    void SetUp() override
    {
        m_peerAddress = CModuleHost::Fresh("natspeer");
        LoadOneAddress("natsout", m_address);
        // The peer must be registered before the first dispatch, or nothing would deliver the
        // message to it.
        m_peer.Register(m_peerAddress);
    }

    CNXMessage Outgoing(const std::string& contents = "payload") const
    {
        CNXMessage message("component.source", m_peerAddress, "component.reply", contents);
        message.SetMessageAttribute("priority", "high");
        message.SetMessageAttribute("trace id", " spaced value "); // travels encoded
        message.SetSendOption(5);
        return message;
    }

    std::string m_address;
    std::string m_peerAddress;
};
} // namespace

TEST_F(NatsOutboundTest, SendAndPublishReachThePeerWhole)
{
    for (const COperation& operation : s_operations)
    {
        SCOPED_TRACE(operation.m_dispatcher);
        CNXMessage message = Outgoing();
        // m_address is the dispatch key that leads to the service; the bus destination is the
        // peer's address inside the message.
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

TEST_F(NatsOutboundTest, BusFailuresReachTheCallerAsMessageExceptions)
{
    // A message the bus refuses and fragments of the expected error. Fragments suffice because the
    // full texts hold details that vary.
    struct CCase
    {
        const char* m_name;
        std::string m_destination; // empty: the peer's address
        // The oversized case uses 3 << 20 = 3145728 bytes, above the limit of 2 MiB = 2097152.
        std::string m_contents;
        std::string m_contextFragment; // "%": the client operation
        std::string m_textFragment;
    };
    // The test server takes at most 2 MiB per message.
    const CCase cases[] = {
        {"destination with a blank", "bad destination", "x", "CAddressRules::CheckConcrete", "refused for %"},
        {"wildcard destination", "natspeer.*", "x", "CAddressRules::CheckConcrete", "refused for %"},
        {"larger than the server's max_payload", "", std::string(3 << 20, 'x'), "CNatsTransport::%", "% to \""},
    };
    // Replaces the first "%" with the client operation, so one row serves both: "refused for %"
    // becomes "refused for SendAsync" or "refused for Publish". Text without the mark comes back
    // unchanged.
    auto expand = [](std::string text, const COperation& operation) {
        const auto mark = text.find('%');
        if (mark != std::string::npos)
            text.replace(mark, 1, operation.m_clientUse);
        return text;
    };
    for (const COperation& operation : s_operations)
    {
        for (const CCase& c : cases)
        {
            SCOPED_TRACE(std::string(operation.m_dispatcher) + ", " + c.m_name);
            CNXMessage message = Outgoing(c.m_contents);
            // The oversized case keeps the peer's valid address, so its size is the one reason for
            // a refusal.
            if (!c.m_destination.empty())
                message.SetDestinationAddress(c.m_destination);
            try
            {
                CTestComponent::Dispatch(operation.m_dispatcher, m_address, message);
                ADD_FAILURE() << "no exception";
            }
            catch (KVObjectException<CNXMessage>& error)
            {
                // All three refusals reach the caller under the same code; the context and the
                // text tell them apart.
                EXPECT_EQ(error.GetErrorCode(), s_messageHandling);
                EXPECT_NE(error.GetErrorContext().find(expand(c.m_contextFragment, operation)), std::string::npos)
                    << error.GetErrorContext();
                EXPECT_NE(error.GetErrorMessage().find(expand(c.m_textFragment, operation)), std::string::npos)
                    << error.GetErrorMessage();
                EXPECT_EQ(error.object, message);
            }
            // The mark is set even when the send fails, so the caller's message is changed either
            // way.
            EXPECT_EQ(message.GetMessageAttribute("TRANSPORT_TYPE"), "VARO");

            // Nothing of the failed message went out: the peer's next
            // arrival is the one that follows it.
            CNXMessage next = Outgoing("after " + std::string(c.m_name));
            EXPECT_EQ(CTestComponent::Dispatch(operation.m_dispatcher, m_address, next), 0);
            const auto received = m_peer.Receive();
            ASSERT_TRUE(received.has_value());
            // The contents name the case, so an arrival left over from the refused message or from
            // an earlier round would not match.
            EXPECT_EQ(received->GetContents(), next.GetContents());
        }
    }
}
