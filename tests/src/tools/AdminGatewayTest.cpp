// The admin gateway in the test's process: the bridge's send handler and
// the support handlers are stand-ins that record what reaches them.
#include "CAdminGateway.h"

#include "CNXException.h"
#include "Func.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CNXMessage.h"
#include "trace/KVTrace.h"
#include "xml/CNXXMLDocument2.h"
#include "xml/CNXXMLMsg2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using MessageNameMgr = DispatchSvcTypenames<KVString, int, CNXMessage&>;
using RequestNameMgr = DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>;

// Used twice as a key: the gateway takes its requests on it, and the fake's send handler is
// registered under it so that the replies come back here.
const char* const s_address = "test.admin";
const char* const s_secret = "s3cret-Token";

// Stands for varoSvc2 (its send handler for the admin address) and for its
// support handlers.
class CFakeService
{
public:
    // Registers this object with process-wide name managers, so it must exist before a gateway
    // starts: Start throws when the address has no send handler.
    CFakeService()
    {
        FuncRA<CFakeService, int, CNXMessage&> send(this, &CFakeService::Send);
        MessageNameMgr::GetNameMgr()->AddHandler(send, "IPC_SEND_HANDLERS", s_address, "", 0);
        // Requests are found by the name of their root element. varoSvcUnRegister is deliberately
        // given no handler here, which one of the rows below relies on.
        auto support = RequestNameMgr::GetNameMgr()->GetKeyMgr("KVSupportHandlers");
        FuncRA<CFakeService, int, CNXXMLMsg2&> info(this, &CFakeService::Info);
        support->AddHandler(info, "", "", "varoSvcInfo", "", 0);
        FuncRA<CFakeService, int, CNXXMLMsg2&> change(this, &CFakeService::Change);
        support->AddHandler(change, "", "", "varoSvcRegister", "", 0);
        // A request another component of the host offers: it may change
        // anything, so it needs the token as much as a registration does.
        support->AddHandler(change, "", "", "componentReset", "", 0);
    }
    // The handlers hold a pointer to this object and the managers outlive it, so they must be
    // taken out here, or a later test would dispatch into a destroyed service.
    ~CFakeService()
    {
        MessageNameMgr::PurgeNameMgr_vp(this);
        RequestNameMgr::PurgeNameMgr_vp(this);
    }

    // Refuses what is larger than m_limit bytes, as the bus refuses what
    // passes the server's max_payload.
    int Send(CNXMessage& message)
    {
        // Only the contents count, not the attributes, and a message of exactly m_limit bytes
        // still passes.
        if (message.Contents().size() > m_limit)
            throw CNXException("CNatsTransport::SendAsync", 0x2006,
                               "Send to \"" + message.Destination() + "\" failed: the message is larger than the " +
                                   std::to_string(m_limit) + " bytes the server takes");
        // A copy, so the reply can be examined after the dispatch that produced it has ended.
        m_replies.push_back(message);
        return 0;
    }
    int Info(CNXXMLMsg2& request)
    {
        CNXXMLDocument2 response;
        CNXXMLElement2 root = response.CreateElement("varoSvcInfo");
        response.SetDocumentElement(root);
        for (int i = 0; i < m_infoAddresses; ++i)
        {
            CNXXMLElement2 address = response.CreateElement("Address");
            // These texts set the size of the answer. With 100 addresses, ten elements of 33 bytes
            // and ninety of 34 make 3390, and the 27 bytes of the root's two tags bring it to
            // 3417, the figure the size test expects.
            address.SetValue("test.address." + std::to_string(i));
            root.AddChildNode(address, false);
        }
        request.SetResponse(response);
        return 0;
    }
    // Sets no response, so the rows for accepted changes can only check the status and the count,
    // not any contents.
    int Change(CNXXMLMsg2&)
    {
        ++m_changes;
        return 0;
    }

    std::vector<CNXMessage> m_replies;
    int m_changes = 0;
    // The largest size_t, so nothing is refused unless a test lowers it.
    std::size_t m_limit = static_cast<std::size_t>(-1);
    int m_infoAddresses = 0;
};

// What the requester offers, independent of what the host holds: Right sends s_secret even to a
// host started with no token.
enum class EToken
{
    None,
    Wrong,
    Right
};

struct CGatewayCase
{
    const char* m_name;
    const char* m_hostToken;
    const char* m_contents;
    EToken m_token;
    const char* m_status;
    // An empty text is found in any contents, so such a row leaves the contents unchecked.
    const char* m_replyPart; // text the reply contents must hold
    int m_changes;
};

class AdminGatewayTest : public ::testing::TestWithParam<CGatewayCase>
{
};

TEST_P(AdminGatewayTest, RepliesToTheRequester)
{
    const CGatewayCase& c = GetParam();
    // Declared before the gateway, so the send handler is there for Start and is destroyed only
    // after the gateway.
    CFakeService service;
    CAdminGateway gateway(s_address, c.m_hostToken);
    gateway.Start();
    CTraceCapture trace("SystemTrace");

    CNXMessage request("requester", s_address, "test.reply.1", c.m_contents);
    // The wrong token has the right length and differs only in its last character, so comparing
    // lengths or a prefix would not be enough to refuse it.
    if (c.m_token != EToken::None)
        request.SetMessageAttribute("ADMIN_TOKEN", c.m_token == EToken::Right ? s_secret : "s3cret-Tokem");
    // Dispatch returns 0 for refused requests too: a refusal travels in the reply's ADMIN_STATUS
    // and contents, not in the return code.
    EXPECT_EQ(MessageNameMgr::GetNameMgr()->Dispatch("INITIAL_DISPATCH_TYPE", s_address, request), 0);
    gateway.Stop();

    // Stops the test here if there is no reply, because the next line indexes the vector.
    ASSERT_EQ(service.m_replies.size(), 1u);
    const CNXMessage& reply = service.m_replies[0];
    EXPECT_EQ(reply.Destination(), "test.reply.1");
    EXPECT_EQ(reply.GetMessageAttribute("ADMIN_STATUS"), c.m_status);
    EXPECT_NE(reply.Contents().find(c.m_replyPart), std::string::npos) << reply.Contents();
    EXPECT_EQ(service.m_changes, c.m_changes);
    // Neither the host's token nor the offered one leaves the gateway.
    for (const char* secret : {s_secret, "s3cret-Tokem"})
    {
        EXPECT_EQ(reply.Contents().find(secret), std::string::npos) << reply.Contents();
        EXPECT_TRUE(trace.Find(secret).empty()) << secret;
    }
}

const char* const s_register = "<varoSvcRegister><Address>a.b</Address></varoSvcRegister>";

// Together the rows fix the order of the gateway's checks. Malformed XML gives 400 first, then a
// request without a handler gives 404, and only then does the token matter: 401 when none is
// offered, 403 when it is wrong. varoSvcInfo needs no token, while a request the gateway does not
// know but a component handles needs one.
INSTANTIATE_TEST_SUITE_P(
    Requests, AdminGatewayTest,
    ::testing::Values(
        CGatewayCase {"InfoWithoutToken", s_secret, "<varoSvcInfo/>", EToken::None, "ok", "<varoSvcInfo", 0},
        CGatewayCase {"InfoOnHostWithoutToken", "", "<varoSvcInfo/>", EToken::None, "ok", "<varoSvcInfo", 0},
        CGatewayCase {"ChangeWithRightToken", s_secret, s_register, EToken::Right, "ok", "", 1},
        CGatewayCase {"ChangeWithoutToken", s_secret, s_register, EToken::None, "error",
                      "<Code>401</Code><Summary>admin token required</Summary>", 0},
        CGatewayCase {"ChangeWithWrongToken", s_secret, s_register, EToken::Wrong, "error",
                      "<Code>403</Code><Summary>admin token invalid</Summary>", 0},
        CGatewayCase {"ChangeOnHostWithoutToken", "", s_register, EToken::Right, "error",
                      "<Summary>admin token invalid</Summary>", 0},
        CGatewayCase {"OtherComponentsRequestWithoutToken", s_secret, "<componentReset/>", EToken::None, "error",
                      "<Code>401</Code><Summary>admin token required</Summary>", 0},
        CGatewayCase {"OtherComponentsRequestWithRightToken", s_secret, "<componentReset/>", EToken::Right, "ok", "",
                      1},
        CGatewayCase {"UnknownRequest", s_secret, "<varoSvcShutdown/>", EToken::Right, "error",
                      "<Code>404</Code><Summary>unknown request</Summary>", 0},
        // Known to the gateway as a change, but no handler: the token is
        // not even looked at.
        CGatewayCase {"ChangeWithoutHandler", s_secret, "<varoSvcUnRegister/>", EToken::None, "error",
                      "<Code>404</Code>", 0},
        CGatewayCase {"MalformedXml", s_secret, "<varoSvcInfo>", EToken::None, "error",
                      "<Code>400</Code><Summary>malformed request</Summary>", 0},
        CGatewayCase {"EmptyContents", s_secret, "", EToken::None, "error", "<Code>400</Code>", 0}),
    [](const auto& test) { return std::string(test.param.m_name); });

TEST(AdminGatewayEdgeTest, ARequestWithoutReplyAddressChangesNothingAndGetsNoReply)
{
    CFakeService service;
    CAdminGateway gateway(s_address, s_secret);
    gateway.Start();
    // The empty third argument is the reply address. The token set below is the right one, so the
    // missing address alone accounts for the change not being made.
    CNXMessage request("requester", s_address, "", s_register);
    request.SetMessageAttribute("ADMIN_TOKEN", s_secret);
    MessageNameMgr::GetNameMgr()->Dispatch("INITIAL_DISPATCH_TYPE", s_address, request);
    gateway.Stop();
    EXPECT_TRUE(service.m_replies.empty());
    EXPECT_EQ(service.m_changes, 0);
}

TEST(AdminGatewayEdgeTest, WithoutTheBridgesSendHandlerItRefusesToStart)
{
    // No CFakeService exists in this test, so nothing handles sends for this address.
    CAdminGateway gateway("test.admin.unserved", s_secret);
    EXPECT_THROW(gateway.Start(), CNXException);
    // A failed Start must leave no request handler behind, or requests could be dispatched to a
    // gateway that never started.
    EXPECT_FALSE(MessageNameMgr::GetNameMgr()->GetKeyMgr("INITIAL_DISPATCH_TYPE")->HasKey("test.admin.unserved"));
}

// The answer that the bus refuses for its size reaches the requester as an
// error saying so, instead of nothing; an error too large for the bus
// leaves nothing to say it with.
TEST(AdminGatewayEdgeTest, AnAnswerTooLargeForTheBusBecomesAnErrorSayingSo)
{
    struct CCase
    {
        const char* m_name;
        std::size_t m_limit;
        int m_addresses;
        const char* m_status; // nullptr: no reply
        std::vector<std::string> m_replyParts;
    };
    // The same answer of 3417 bytes meets three limits: 4000 lets it through, 1000 stops it but
    // leaves room for the error, and 100 stops both.
    const CCase cases[] = {
        {"within the limit", 4000, 100, "ok", {"<Address>test.address.99</Address>"}},
        {"over the limit", 1000, 100, "error",
         {"<Code>413</Code>", "<Summary>answer too large</Summary>", "the varoSvcInfo answer of 3417 bytes",
          "larger than the 1000 bytes the server takes", "First and Count", "Pattern"}},
        {"the error over the limit too", 100, 100, nullptr, {}},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        CFakeService service;
        service.m_limit = c.m_limit;
        service.m_infoAddresses = c.m_addresses;
        CAdminGateway gateway(s_address, s_secret);
        gateway.Start();
        CTraceCapture trace("SystemTrace");
        CNXMessage request("requester", s_address, "test.reply.2", "<varoSvcInfo/>");
        MessageNameMgr::GetNameMgr()->Dispatch("INITIAL_DISPATCH_TYPE", s_address, request);
        gateway.Stop();

        // With no reply to inspect, the trace line is what must record the loss; the row ends here
        // because the checks below need a first reply.
        if (c.m_status == nullptr)
        {
            EXPECT_TRUE(service.m_replies.empty());
            EXPECT_EQ(trace.Find("nor the error saying so", 1).size(), 1u);
            continue;
        }
        ASSERT_EQ(service.m_replies.size(), 1u);
        const CNXMessage& reply = service.m_replies[0];
        EXPECT_EQ(reply.Destination(), "test.reply.2");
        EXPECT_EQ(reply.GetMessageAttribute("ADMIN_STATUS"), c.m_status);
        for (const std::string& part : c.m_replyParts)
            EXPECT_NE(reply.Contents().find(part), std::string::npos) << part << " in " << reply.Contents();
    }
}

TEST(AdminTokenTest, ComparesWholeTexts)
{
    EXPECT_TRUE(CAdminToken::EqualInConstantTime("abc", "abc"));
    // In turn nothing, a prefix, a text that starts with the whole token, a changed last character
    // and a change of case.
    for (const char* other : {"", "ab", "abcabc", "abd", "ABC"})
        EXPECT_FALSE(CAdminToken::EqualInConstantTime("abc", other)) << other;
    // Two empty texts count as different, so a host without a token cannot be matched by offering
    // an empty one.
    EXPECT_FALSE(CAdminToken::EqualInConstantTime("", ""));
}
} // namespace
