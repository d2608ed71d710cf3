// A configured durable subject through the hosted service: the outcome of
// each arrival's dispatch reaches the bus, on either bus.
#include "CNXException.h"
#include "CNatsServer.h"
#include "CThreadState.h"
#include "IvaroSvcAdmin.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CDurable.h"
#include "xml/CNXXMLDocument2.h"
#include "xml/CNXXMLMsg2.h"
#include "src/AceService/varoSvc2/c/CModuleTest.h"
#include "support/EBus.h"

#include <ace/Service_Object.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{
// The NATS cases share a nats-server with JetStream on, started on first
// use; fresh addresses and streams keep the tests apart.
class DurableBridgeTest : public CModuleTest, public ::testing::WithParamInterface<EBus>
{
protected:
    DurableBridgeTest() : m_peer(BusUrl()) { m_host.SetBusUrl(BusUrl()); }

    static void TearDownTestSuite() { s_server.reset(); }

    static std::string BusUrl()
    {
        if (GetParam() == EBus::Embedded)
            return "inproc:";
        if (!s_server)
            s_server = std::make_unique<CNatsServer>(std::string(), true);
        return s_server->Url();
    }

    // Loads a service with one SHARED durable subject of a fresh address
    // and stream, whose Durable element also holds `items`; the peer sends
    // into the stream.
    void LoadDurable(const std::string& items)
    {
        m_address = CModuleHost::Fresh("durable");
        m_stream = "S_" + m_address.substr(m_address.find('.') + 1);
        ASSERT_EQ(LoadService("<Subject Name=\"" + m_address + "\" RegOpt=\"SHARED\"><Durable Stream=\"" + m_stream +
                              "\" Consumer=\"worker\" " + items + "/></Subject>"),
                  0);
        m_peer.Client().DeclareStream(m_stream, m_address);
    }

    // The service's counts of the durable address.
    std::optional<CDurableCounts> Counts() const
    {
        auto* const admin = dynamic_cast<IvaroSvcAdmin*>(m_host.Object());
        if (admin == nullptr)
            return std::nullopt;
        for (const CDurableCounts& counts : admin->GetDurableCounts())
            if (counts.m_address == m_address)
                return counts;
        return std::nullopt;
    }

    // An attribute of the address's Durable element in the "varoSvcStats"
    // response; "<none>" without one.
    std::string StatsAttribute(const std::string& name) const
    {
        CNXXMLMsg2 request("<varoSvcStats/>");
        DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>::GetNameMgr()->GetKeyMgr("KVSupportHandlers")->Dispatch(
            "varoSvcStats", request);
        CNXXMLDocument2 document;
        document.Load(request.GetResponse().ToString());
        for (const CNXXMLNode2& address : document.SelectSingleNode("varoSvcStats/Addresses").ChildElements("Address"))
            if (address.GetAttribute("Name") == m_address)
            {
                const CNXXMLNode2 durable = address.SelectSingleNode("Durable");
                return durable.IsNull() ? "<none>" : durable.GetAttribute(name);
            }
        return "<none>";
    }

    std::string m_address;
    std::string m_stream;
    CBusPeer m_peer;
    CTestComponent m_component;

private:
    static std::unique_ptr<CNatsServer> s_server;
};

std::unique_ptr<CNatsServer> DurableBridgeTest::s_server;
} // namespace

VARO_ON_EVERY_BUS(DurableBridgeTest);

TEST_P(DurableBridgeTest, AMessageItsHandlerTookIsAcknowledgedOnce)
{
    LoadDurable("BackoffMs=\"20\"");
    m_component.Listen(m_address);
    m_peer.Send(m_address, "order 1");

    ASSERT_TRUE(m_component.WaitForMessages(1));
    std::optional<CDurableCounts> counts;
    ASSERT_TRUE(WaitUntil([&] { return (counts = Counts()) && counts->m_acknowledged >= 1; }));
    EXPECT_EQ(counts->m_stream, m_stream);
    EXPECT_EQ(counts->m_acknowledged, 1U);
    EXPECT_EQ(counts->m_redelivered, 0U);
    EXPECT_EQ(counts->m_deadLettered + counts->m_terminated, 0U);
    EXPECT_EQ(StatsAttribute("Stream"), m_stream);
    EXPECT_EQ(StatsAttribute("Acknowledged"), "1");
    EXPECT_EQ(StatsAttribute("Redelivered"), "0");
    // A second message settles after the first, in the consumer's order:
    // had the first been rejected it would have come again before it.
    m_peer.Send(m_address, "order 2");
    ASSERT_TRUE(WaitUntil([&] { return (counts = Counts()) && counts->m_acknowledged >= 2; }));
    const auto received = m_component.Received();
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0].m_message.GetContents(), "order 1");
    EXPECT_EQ(received[1].m_message.GetContents(), "order 2");
    EXPECT_EQ(counts->m_redelivered, 0U);
}

// A message that fails every delivery comes again after the back-off and,
// after the last one allowed, goes to the dead-letter address with the
// report of its last failure; the error hook hears of every failure.
TEST_P(DurableBridgeTest, AFailingMessageIsRedeliveredThenDeadLettered)
{
    struct CCase
    {
        const char* m_name;
        bool m_listens;
        const char* m_detail; // in the dead letter's error document
    };
    const CCase cases[] = {
        {"the handler throws", true, "<Detail>handlerContext: handlerText (code 7)</Detail>"},
        {"no handler takes it", false, "<Detail>no initial dispatch handler found for Address:  "},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        m_host.Remove();
        CTestComponent component;
        const std::string deadLetter = CModuleHost::Fresh("dead");
        m_peer.Register(deadLetter);
        LoadDurable("MaxDeliver=\"3\" BackoffMs=\"20,40\" DeadLetter=\"" + deadLetter + "\"");
        if (c.m_listens)
        {
            component.Listen(m_address);
            component.SetReaction(m_address,
                                    [](CNXMessage&) -> int { throw CNXException("handlerContext", 7, "handlerText"); });
        }
        component.ListenForErrors();
        m_peer.Send(m_address, "poison");

        const std::optional<CNXMessage> letter = m_peer.Receive(10000);
        ASSERT_TRUE(letter.has_value()) << "no dead letter";
        EXPECT_EQ(letter->GetContents(), "poison");
        EXPECT_EQ(letter->GetMessageAttribute(CDurableAttributes::s_stream), m_stream);
        EXPECT_EQ(letter->GetMessageAttribute(CDurableAttributes::s_deliveries), "3");
        const std::string document = letter->GetMessageAttribute(CDurableAttributes::s_error);
        EXPECT_EQ(document.rfind("<Error><Context>", 0), 0U) << document;
        EXPECT_NE(document.find(c.m_detail), std::string::npos) << document;
        EXPECT_NE(document.find("<Contents>poison</Contents>"), std::string::npos) << document;

        std::optional<CDurableCounts> counts;
        ASSERT_TRUE(WaitUntil([&] { return (counts = Counts()) && counts->m_deadLettered >= 1; }));
        EXPECT_EQ(counts->m_acknowledged, 0U);
        EXPECT_EQ(counts->m_redelivered, 2U);
        EXPECT_EQ(counts->m_deadLettered, 1U);
        if (c.m_listens)
        {
            EXPECT_EQ(component.Received().size(), 3U);
            EXPECT_TRUE(component.WaitForErrors(3));
            EXPECT_EQ(component.ErrorReports().size(), 3U);
        }
        else
        {
            EXPECT_EQ(component.ErrorReports().size(), 0U);
            EXPECT_EQ(Lines(", rejected a durable message no handler took, Address:  " + m_address, 1), 3U);
        }
    }
}
