// A service configured to stand by for a UNIQUE address another client of
// the embedded bus holds: it starts, shows the address as standing by in
// "varoSvcInfo" and "varoSvcStats", and serves it once the holder leaves.
#include "CModuleTest.h"

#include "dispatch/DispatchSvc.h"
#include "messaging/CVARO.h"
#include "xml/CNXXMLDocument2.h"
#include "xml/CNXXMLMsg2.h"

namespace
{
using RequestServices = DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>;

class StandbyServiceTest : public CModuleTest
{
protected:
    static CNXXMLDocument2 Response(const std::string& request)
    {
        CNXXMLMsg2 message("<" + request + "/>");
        EXPECT_EQ(RequestServices::GetNameMgr()->GetKeyMgr("KVSupportHandlers")->Dispatch(request, message), 0);
        EXPECT_FALSE(message.HasError()) << message.GetErrorSummary() << ": " << message.GetErrorDetail();
        CNXXMLDocument2 document;
        document.Load(message.GetResponse().ToString());
        return document;
    }

    // The State attribute of the address in the info and in the stats
    // ("-" where the address is missing, "" where it has no State).
    static std::pair<std::string, std::string> States(const std::string& address)
    {
        const auto state = [](const CNXXMLNode2& node) {
            return node.IsNull() ? std::string("-") : node.HasAttribute("State") ? node.GetAttribute("State") : "";
        };
        return {state(Response("varoSvcInfo").SelectSingleNode("varoSvcInfo/Addresses/Address[.='" + address + "']")),
                state(Response("varoSvcStats")
                          .SelectSingleNode("varoSvcStats/Addresses/Address[@Name='" + address + "']"))};
    }

    CTestComponent m_component;
};
} // namespace

TEST_F(StandbyServiceTest, AStandbyServiceStartsShowsItselfAsSuchAndServesOnceTheHolderLeaves)
{
    const std::string standby = CModuleHost::Fresh("standby.unique");
    const std::string plain = CModuleHost::Fresh("standby.plain");
    CVARO holder("inproc:");
    holder.Register(standby, VARO_REG_UNIQUE);
    ASSERT_EQ(LoadService("<Subject Name=\"" + standby + "\" RegOpt=\"UNIQUE\" Standby=\"true\"/>" +
                          CModuleHost::Subject(plain, "UNIQUE")),
              0)
        << "a standby subject held elsewhere does not stop the start";
    m_component.Listen(standby);
    EXPECT_EQ(States(standby), std::make_pair(std::string("standby"), std::string("standby")));
    EXPECT_EQ(States(plain), std::make_pair(std::string(), std::string())) << "no State without Standby";

    CBusPeer peer;
    peer.Send(standby, "to the holder");
    CNXMessage message("", "", "", "");
    EXPECT_EQ(holder.Receive(message, 5000), VARO_RECEIVE_OK);

    holder.Unregister(standby);
    EXPECT_EQ(States(standby), std::make_pair(std::string("active"), std::string("active")));
    peer.Send(standby, "to the service");
    ASSERT_TRUE(m_component.WaitForMessages(1));
    EXPECT_EQ(m_component.Received()[0].m_message.Contents(), "to the service");
}
