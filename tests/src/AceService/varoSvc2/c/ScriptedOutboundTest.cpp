/*
 * Checks what comes out of the module when a component sends or publishes, with a scripted
 * transport under the service's client. Both tests go through the two operations of s_operations,
 * build a message and hand it to CTestComponent::Dispatch. The first lets the message pass and
 * compares the caller's copy, the call the script recorded and what the peer received. The second
 * makes the client throw and follows the failure back to the caller. The script is shared by all
 * rounds of a test, so each round clears it before it dispatches.
 */
#include "CModuleTest.h"

#include "CNXException.h"
#include "CScriptedTransport.h"
#include "KVException.h"

#include <functional>
#include <stdexcept>

namespace
{
const unsigned long s_messageHandling = 0x1004; // ERR_MESSAGE_HANDLING of the module
const unsigned long s_unexpected = 0x1005;     // ERR_UNEXPECTED_EXCEPTION of the module
using EOp = CTransportScript::EOp;

// Ties the dispatcher name a component uses to the client call it must cause and to the text that
// must appear in the trace scope or in the error context. A further operation needs a row with all
// three, and the first test's choice of the other operation assumes there are two.
struct COperation
{
    const char* m_dispatcher;
    EOp m_op;
    const char* m_scope;
};
const COperation s_operations[] = {
    {"IPC_SEND_HANDLERS", EOp::SendAsync, "varoSvc::Send()"},
    {"IPC_PUBLISH_HANDLERS", EOp::Publish, "varoSvc::Publish()"},
};

class ScriptedOutboundTest : public CModuleTest
{
protected:
    void SetUp() override
    {
        m_peerAddress = CModuleHost::Fresh("peer");
        LoadOneAddress("out", m_address);
        m_peer.Register(m_peerAddress);
    }

    CNXMessage Outgoing() const
    {
        CNXMessage message("component", m_peerAddress, "reply.here", "payload");
        // Starts at 5 so that the tests can see the operation write 0; a message that already had
        // 0 would pass that check untouched.
        message.SetSendOption(5);
        return message;
    }

    CScriptedTransportInstall m_bus; // before the host: the service's client uses it
    std::string m_address;
    std::string m_peerAddress;
    CBusPeer m_peer;
};
} // namespace

TEST_F(ScriptedOutboundTest, SendAndPublishHandTheMarkedMessageToTheClient)
{
    for (const COperation& operation : s_operations)
    {
        SCOPED_TRACE(operation.m_dispatcher);
        // Both rounds use one fixture. With the first round's entries left in the trace, the
        // second would find two "payload" lines where exactly one is expected.
        m_bus.Script().Clear();
        m_trace.Clear();
        CNXMessage message = Outgoing();
        EXPECT_EQ(CTestComponent::Dispatch(operation.m_dispatcher, m_address, message), 0);
        // One level-3 line with the message, in the operation's own scope.
        const auto lines = m_trace.Find("payload", 3);
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_NE(lines[0].m_scope.find(operation.m_scope), std::string::npos) << lines[0].m_scope;
        EXPECT_EQ(message.GetMessageAttribute("TRANSPORT_TYPE"), "VARO");
        EXPECT_EQ(message.GetSendOption(), 0U);
        EXPECT_EQ(message.GetDestinationAddress(), m_peerAddress);

        const auto calls = m_bus.Script().Calls(operation.m_op);
        ASSERT_EQ(calls.size(), 1U);
        ASSERT_TRUE(calls[0].m_message.has_value());
        EXPECT_EQ(*calls[0].m_message, message);
        // The opposite client call must stay unused: a publish that also went out as a send would
        // otherwise pass the checks above.
        const auto other = m_bus.Script().Calls(operation.m_op == EOp::SendAsync ? EOp::Publish : EOp::SendAsync);
        EXPECT_TRUE(other.empty());

        const auto received = m_peer.Receive();
        ASSERT_TRUE(received.has_value());
        EXPECT_EQ(received->GetContents(), "payload");
        EXPECT_EQ(received->GetMessageAttribute("TRANSPORT_TYPE"), "VARO");
    }
}

TEST_F(ScriptedOutboundTest, ClientFailuresReachTheCallerAsMessageExceptions)
{
    CNXMessage carried("elsewhere", "other.dest", "", "carried");
    // Carries a message of its own, bound for "other.dest", so the test can tell whether the
    // caller gets that object or the one being sent.
    KVObjectException<CNXMessage> objectFailure("objectContext", 9, "objectText");
    objectFailure.SetObject(carried);

    struct CCase
    {
        const char* m_name;
        CTransportScript::Thrower m_thrower;
        unsigned long m_code;
        std::string m_context; // empty: the location of a clause of the operation
        std::string m_text;
        std::string m_carriedDestination; // empty: the message being sent
    };
    // A CNXException with code 7 must arrive as s_messageHandling, but one with code 0 keeps its
    // 0, and the KVObjectException keeps both its 9 and its message. The std::exception row must
    // stay before the int row: its context is the one the int row is compared with.
    const CCase cases[] = {
        {"CNXException code 7", CTransportScript::Throwing(CNXException("clientContext", 7, "clientText")),
         s_messageHandling, "clientContext", "clientText", ""},
        {"CNXException code 0", CTransportScript::Throwing(CNXException("clientContext", 0, "clientText")), 0,
         "clientContext", "clientText", ""},
        {"KVObjectException with another message", CTransportScript::Throwing(objectFailure), 9, "objectContext",
         "objectText", "other.dest"},
        {"std::exception", CTransportScript::Throwing(std::runtime_error("standardText")), s_unexpected, "",
         "standardText", ""},
        {"int", CTransportScript::Throwing(42), s_unexpected, "",
         "Caught unhandled exception sending VARO Message", ""},
    };
    for (const COperation& operation : s_operations)
    {
        // Starts empty for each operation. The first row without a context of its own fills it,
        // the next must differ from it.
        std::string standardContext;
        for (const CCase& c : cases)
        {
            SCOPED_TRACE(std::string(operation.m_dispatcher) + ", " + c.m_name);
            m_bus.Script().Clear();
            m_bus.Script().Fail(operation.m_op, 1, c.m_thrower);
            // Built anew for every case, because Dispatch leaves its marks on it: a reused message
            // would pass the checks after the catch even if this round had marked nothing.
            CNXMessage message = Outgoing();
            try
            {
                CTestComponent::Dispatch(operation.m_dispatcher, m_address, message);
                // Records the failure and goes on with the next case. An exception of a type other
                // than the one caught below leaves the test body and ends the remaining cases.
                ADD_FAILURE() << "no exception";
            }
            catch (KVObjectException<CNXMessage>& error)
            {
                EXPECT_EQ(error.GetErrorCode(), c.m_code);
                EXPECT_EQ(error.GetErrorMessage(), c.m_text);
                if (c.m_context.empty())
                {
                    EXPECT_NE(error.GetErrorContext().find(operation.m_scope), std::string::npos)
                        << error.GetErrorContext();
                    // The two clauses of unknown failures have locations of their own.
                    if (standardContext.empty())
                        standardContext = error.GetErrorContext();
                    else
                        EXPECT_NE(error.GetErrorContext(), standardContext);
                }
                else
                {
                    EXPECT_EQ(error.GetErrorContext(), c.m_context);
                }
                if (c.m_carriedDestination.empty())
                {
                    EXPECT_EQ(error.object, message);
                    EXPECT_EQ(error.object.GetMessageAttribute("TRANSPORT_TYPE"), "VARO");
                }
                else
                {
                    EXPECT_EQ(error.object.GetDestinationAddress(), c.m_carriedDestination);
                }
            }
            // The caller's message keeps the marks, failure or not.
            EXPECT_EQ(message.GetMessageAttribute("TRANSPORT_TYPE"), "VARO");
            EXPECT_EQ(message.GetSendOption(), 0U);
        }
    }
}
