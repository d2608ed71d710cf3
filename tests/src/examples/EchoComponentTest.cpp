#include "CEchoComponent.h"

#include "CNXException.h"
#include "Func.h"
#include "dispatch/CBridgeStart.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CNXMessage.h"
#include "trace/KVTrace.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{
using MessageServices = DispatchSvcTypenames<KVString, int, CNXMessage&>;

// Stands in for the bridge's send handler of one address.
class CSendHandler
{
public:
    explicit CSendHandler(const std::string& address) : m_address(address)
    {
        FuncRA<CSendHandler, int, CNXMessage&> handler(this, &CSendHandler::OnSend);
        MessageServices::GetNameMgr()->AddHandler(handler, "IPC_SEND_HANDLERS", address, "", 0);
    }
    ~CSendHandler() { MessageServices::PurgeNameMgr_vp(this); }

    int OnSend(CNXMessage& message)
    {
        m_sent.push_back(message);
        if (m_fail)
            throw CNXException("bus", 0x2001, "bus unreachable");
        return 0;
    }

    std::string m_address;
    std::vector<CNXMessage> m_sent;
    bool m_fail = false;
};

int Deliver(CNXMessage& message)
{
    return MessageServices::GetNameMgr()->Dispatch("INITIAL_DISPATCH_TYPE", message.GetDestinationAddress(), message);
}

class EchoComponentTest : public ::testing::Test
{
protected:
    CSendHandler m_bridge {"test.echo"};
    CEchoComponent m_echo {"test.echo"};
};

TEST_F(EchoComponentTest, AnswersTheReplyAddressWithTheContents)
{
    m_echo.Start();
    CNXMessage request("test.client", "test.echo", "test.client.reply", std::string("a\0b", 3));
    request.SetMessageAttribute("Trace-Id", "17");
    EXPECT_EQ(Deliver(request), 0);

    ASSERT_EQ(m_bridge.m_sent.size(), 1u);
    const CNXMessage& answer = m_bridge.m_sent.front();
    EXPECT_EQ(answer.GetDestinationAddress(), "test.client.reply");
    EXPECT_EQ(answer.GetSourceAddress(), "test.echo");
    EXPECT_EQ(answer.GetReplyAddress(), "");
    EXPECT_EQ(answer.GetContents(), std::string("a\0b", 3));
}

TEST_F(EchoComponentTest, WithoutReplyAddressSendsNothingAndTracesIt)
{
    CTraceCapture capture("Components", {1});
    m_echo.Start();
    CNXMessage request("test.client", "test.echo", "", "lost");
    EXPECT_EQ(Deliver(request), 0);
    EXPECT_TRUE(m_bridge.m_sent.empty());
    EXPECT_EQ(capture.Find("without reply address", 1).size(), 1u);
}

TEST_F(EchoComponentTest, AFailedSendReachesTheBridgeAsAnException)
{
    m_echo.Start();
    m_bridge.m_fail = true;
    CNXMessage request("test.client", "test.echo", "test.client.reply", "x");
    EXPECT_THROW(Deliver(request), CNXException);
}

TEST_F(EchoComponentTest, StopWithdrawsTheHandler)
{
    m_echo.Start();
    m_echo.Stop();
    CNXMessage request("test.client", "test.echo", "test.client.reply", "x");
    EXPECT_EQ(Deliver(request), DISPATCH_NO_HANDLER);
    EXPECT_TRUE(m_bridge.m_sent.empty());
}

// The refusal names what the operator has to mend: the bridge's own start
// when it failed, else the bridge's configuration or the order of svc.conf.
TEST(EchoComponent, RefusesAnAddressTheBridgeDoesNotServe)
{
    struct CCase
    {
        const char* m_name;
        bool m_bridgeFailed;
        const char* m_says;
        const char* m_saysNot;
    };
    const CCase cases[] = {
        {"the bridge started", false, "list it under Subjects", "did not start"},
        {"the bridge failed to start", true, "the bridge (varoSvc2) did not start, so nothing registered 'test.unserved'",
         "list it under Subjects"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        if (c.m_bridgeFailed)
            CBridgeStart::Failed();
        else
            CBridgeStart::Succeeded();
        CEchoComponent echo("test.unserved");
        try
        {
            echo.Start();
            ADD_FAILURE() << "started without a send handler";
        }
        catch (const CNXException& error)
        {
            const std::string text = error.GetErrorMessage();
            EXPECT_NE(text.find("'test.unserved'"), std::string::npos) << text;
            EXPECT_NE(text.find(c.m_says), std::string::npos) << text;
            EXPECT_EQ(text.find(c.m_saysNot), std::string::npos) << text;
        }
        CNXMessage request("c", "test.unserved", "c.reply", "x");
        EXPECT_EQ(Deliver(request), DISPATCH_NO_HANDLER);
    }
    CBridgeStart::Succeeded();
}

TEST(EchoComponent, AnswerLostWhenTheBridgeDropsTheAddress)
{
    auto bridge = std::make_unique<CSendHandler>("test.dropped");
    CEchoComponent echo("test.dropped");
    echo.Start();
    bridge.reset();
    CNXMessage request("c", "test.dropped", "c.reply", "x");
    EXPECT_THROW(Deliver(request), CNXException);
}
} // namespace
