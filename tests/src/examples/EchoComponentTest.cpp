#include "CEchoComponent.h"

#include "CNXException.h"
#include "Func.h"
#include "dispatch/CBridgeStart.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CNXMessage.h"
#include "trace/KVTrace.h"

#include <gtest/gtest.h>

#include <chrono>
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
    // The registered handler refers to this object, so it must be withdrawn before the object is
    // gone.
    ~CSendHandler() { MessageServices::PurgeNameMgr_vp(this); }

    int OnSend(CNXMessage& message)
    {
        // Recorded before the failure is raised, so a send that fails is still listed.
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
    // Returns the handler's result, or DISPATCH_NO_HANDLER when nobody serves the destination;
    // exceptions from the handler pass through to the test.
    return MessageServices::GetNameMgr()->Dispatch("INITIAL_DISPATCH_TYPE", message.GetDestinationAddress(), message);
}

class EchoComponentTest : public ::testing::Test
{
protected:
    CSendHandler m_bridge {"test.echo"};
    // The echo's clock: the test moves it.
    std::chrono::steady_clock::time_point m_now = std::chrono::steady_clock::time_point {} + std::chrono::hours(1);
    CEchoComponent m_echo {"test.echo", [this] { return m_now; }};
};

TEST_F(EchoComponentTest, AnswersTheReplyAddressWithTheContents)
{
    m_echo.Start();
    // The length is given because the contents include a zero byte; built from the literal alone,
    // the string would end after "a". The answer must bring back all three bytes.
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

// Any peer can send to the echo without a reply address: a flood of them
// costs one line a second, with the count, and the stop traces the rest.
TEST_F(EchoComponentTest, WithoutReplyAddressSendsNothingAndTracesTheCountOnceASecond)
{
    using namespace std::chrono_literals;
    CTraceCapture capture("Components", {1});
    m_echo.Start();
    const auto burst = [](int count) {
        for (int i = 0; i < count; ++i)
        {
            CNXMessage request("test.client", "test.echo", "", "lost");
            ASSERT_EQ(Deliver(request), 0);
        }
    };
    const auto lines = [&capture] { return capture.Find("without reply address", 1); };

    burst(2000);
    EXPECT_TRUE(m_bridge.m_sent.empty());
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].m_text.find(": 1 message(s) without reply address"), std::string::npos)
        << lines()[0].m_text;

    m_now += 999ms;
    burst(1000);
    EXPECT_EQ(lines().size(), 1u) << "a second has not passed";

    m_now += 1ms;
    burst(1);
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_NE(lines()[1].m_text.find(": 3000 message(s) without reply address since the last such line (3001 in all)"),
              std::string::npos)
        << lines()[1].m_text;
    EXPECT_NE(lines()[1].m_text.find("4 bytes from 'test.client'"), std::string::npos) << lines()[1].m_text;

    burst(5);
    EXPECT_EQ(lines().size(), 2u);
    m_echo.Stop();
    ASSERT_EQ(lines().size(), 3u) << "the stop traces what was not traced yet";
    EXPECT_NE(lines()[2].m_text.find(": 5 message(s) without reply address since the last such line (3006 in all)"),
              std::string::npos)
        << lines()[2].m_text;
    m_echo.Stop();
    EXPECT_EQ(lines().size(), 3u) << "nothing new to trace";
}

TEST_F(EchoComponentTest, AFailedSendReachesTheBridgeAsAnException)
{
    m_echo.Start();
    m_bridge.m_fail = true;
    CNXMessage request("test.client", "test.echo", "test.client.reply", "x");
    // The component must not swallow the send error, since the exception is how the bridge learns
    // that the answer was not sent.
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
    // Removes the send handler after Start has accepted the address, so the loss shows only when
    // the answer is sent, and it must then surface as an exception.
    bridge.reset();
    CNXMessage request("c", "test.dropped", "c.reply", "x");
    EXPECT_THROW(Deliver(request), CNXException);
}
} // namespace
