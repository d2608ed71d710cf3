// Unregistering, checked from the bus: after an unregistration nothing the
// service listed is left live, and nothing live is left unlisted. Runs on
// the embedded bus and on NATS.
#include "CBridgeTest.h"
#include "CThreadState.h"

#include "IIPCSvc.h"
#include "dispatch/DispatchSvc.h"
#include "xml/CNXXMLDocument2.h"
#include "xml/CNXXMLMsg2.h"

#include <algorithm>
#include <functional>
#include <set>

namespace
{
using MessageServices = DispatchSvcTypenames<KVString, int, CNXMessage&>;
using RequestServices = DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>;

class UnregisterTest : public CBridgeTest
{
protected:

    void SetUp() override
    {
        m_control = CModuleHost::Fresh("unreg.control");
        // A completed peer registration tells the test how this service's
        // client completes names.
        const std::string probe = CModuleHost::Fresh("unreg.naming");
        ASSERT_EQ(LoadService(CModuleHost::Subject(m_control) + CModuleHost::Subject(probe, "PARTIAL_PEER")), 0);
        const std::string suffix = probe + " PARTIAL_PEER";
        for (const std::string& entry : Info(false))
            if (entry.size() > suffix.size() && entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0)
                m_peerPrefix = entry.substr(0, entry.size() - suffix.size());
        ASSERT_EQ(m_peerPrefix.rfind("_PEER.", 0), 0u) << "no completed peer name among the registrations";
        m_component.Listen(">");
    }

    IIPCSvc& Service() { return *m_host.Ipc(); }

    // "<name> <option>" for every address the info request lists, in its
    // order; without the two the fixture registered, unless told otherwise.
    std::vector<std::string> Info(bool withoutFixture = true)
    {
        CNXXMLMsg2 request("<varoSvcInfo/>");
        RequestServices::GetNameMgr()->GetKeyMgr("KVSupportHandlers")->Dispatch("varoSvcInfo", request);
        EXPECT_FALSE(request.HasError()) << request.GetErrorDetail();
        std::vector<std::string> entries;
        if (!request.HasResponse())
            return entries;
        const std::string text = request.GetResponse().ToString();
        static const std::string s_open = "<Address RegOpt=\"";
        for (std::size_t at = text.find(s_open); at != std::string::npos; at = text.find(s_open, at))
        {
            at += s_open.size();
            const std::size_t optionEnd = text.find("\">", at);
            const std::size_t nameEnd = text.find("</Address>", optionEnd);
            if (optionEnd == std::string::npos || nameEnd == std::string::npos)
                break;
            const std::string option = text.substr(at, optionEnd - at);
            std::string name = text.substr(optionEnd + 2, nameEnd - optionEnd - 2);
            // The one markup character an address may hold: a final ">".
            for (std::size_t gt = name.find("&gt;"); gt != std::string::npos; gt = name.find("&gt;", gt))
                name.replace(gt, 4, ">");
            if (!withoutFixture || (name != m_control && name.find("unreg.naming") == std::string::npos))
                entries.push_back(name + " " + option);
        }
        return entries;
    }

    // The probes that reach the service, of one sent to each address: once
    // those `expected` and a message to the control address sent after them
    // have arrived, and then one more to the control address. Arrivals on
    // different registrations of a NATS client may overtake each other, so
    // the control message alone does not tell that a probe is not coming.
    std::set<std::string> Reached(const std::vector<std::string>& addresses, const std::set<std::string>& expected)
    {
        const std::string round = std::to_string(++m_round);
        for (const std::string& address : addresses)
            m_peer.Send(address, "probe " + round + " " + address);
        m_peer.Send(m_control, "control " + round);
        std::set<std::string> reached;
        const auto arrived = [&](const std::string& control) {
            bool controlSeen = false;
            reached.clear();
            for (const CTestComponent::CReceived& received : m_component.Received())
            {
                const std::string& contents = received.m_message.GetContents();
                if (contents == control)
                    controlSeen = true;
                else if (contents.rfind("probe " + round + " ", 0) == 0)
                    reached.insert(contents.substr(7 + round.size()));
            }
            return controlSeen && std::includes(reached.begin(), reached.end(), expected.begin(), expected.end());
        };
        if (!WaitUntil([&] { return arrived("control " + round); }))
            return reached;
        m_peer.Send(m_control, "control " + round + " again");
        WaitUntil([&] { return arrived("control " + round + " again"); });
        return reached;
    }

    bool WaitUntil(const std::function<bool()>& done)
    {
        if (::WaitUntil(done))
            return true;
        ADD_FAILURE() << "the probes expected and the control message to " << m_control
                      << " did not arrive within 10 s";
        return false;
    }

    // Whether the statistics list `address` among the registrations.
    static bool StatsList(const std::string& address)
    {
        CNXXMLMsg2 request("<varoSvcStats/>");
        RequestServices::GetNameMgr()->GetKeyMgr("KVSupportHandlers")->Dispatch("varoSvcStats", request);
        EXPECT_FALSE(request.HasError()) << request.GetErrorDetail();
        CNXXMLDocument2 document;
        document.Load(request.GetResponse().ToString());
        return !document.SelectSingleNode("varoSvcStats/Addresses/Address[@Name='" + address + "']").IsNull();
    }

    static bool HasKey(const std::string& dispatcher, const std::string& key)
    {
        return MessageServices::GetNameMgr()->GetKeyMgr(dispatcher)->HasKey(key);
    }

    CTestComponent m_component;
    std::string m_control;
    std::string m_peerPrefix; // "_PEER.<site>.<client>."
    unsigned m_round = 0;
};
} // namespace

VARO_ON_EVERY_BUS(UnregisterTest);

TEST_P(UnregisterTest, PeerRegistrationGoesWhicheverNameItIsUnregisteredBy)
{
    struct CCase
    {
        const char* m_option;
        bool m_byFullName;
    };
    const CCase cases[] = {{"PEER", false}, {"PEER", true}, {"PARTIAL_PEER", false}, {"PARTIAL_PEER", true}};
    for (const CCase& c : cases)
    {
        const std::string name = CModuleHost::Fresh("unreg.peer");
        const std::string full = m_peerPrefix + name;
        SCOPED_TRACE(std::string(c.m_option) + " unregistered by " + (c.m_byFullName ? full : name));
        // What a component keeps under the configured name: the alias of a
        // completed name leads there while the registration lasts.
        CTestComponent aliased;
        aliased.Listen(name, "UNREG_ALIAS_PROBE");
        ASSERT_NO_THROW(Service().Register(name, c.m_option));
        const std::set<std::string> live {full};
        ASSERT_EQ(Reached({name, full}, live), live) << "the registration was never live";

        ASSERT_NO_THROW(Service().Unregister(c.m_byFullName ? full : name));

        EXPECT_EQ(Reached({name, full}, {}), std::set<std::string>()) << "the bus still delivers to the service";
        EXPECT_EQ(Info(), std::vector<std::string>());
        for (const std::string& key : {name, full})
        {
            EXPECT_FALSE(HasKey("IPC_SEND_HANDLERS", key)) << key;
            EXPECT_FALSE(HasKey("IPC_PUBLISH_HANDLERS", key)) << key;
            EXPECT_FALSE(StatsList(key)) << key << " is still in the statistics";
        }
        EXPECT_FALSE(HasKey("UNREG_ALIAS_PROBE", full)) << "the alias of the full name is left";
    }
}

TEST_P(UnregisterTest, InfoListsExactlyTheRegistrationsInForceAfterEachStep)
{
    // A step registers ("+<address> <option>") or unregisters ("-<address>");
    // "%" stands for a stem of the sequence's own. After it, the info
    // request lists `m_info`, and of a probe to each of `m_probes` those in
    // `m_reached` reach the service.
    struct CStep
    {
        std::string m_action;
        std::vector<std::string> m_info;
        std::set<std::string> m_reached;
    };
    struct CSequence
    {
        const char* m_name;
        std::vector<std::string> m_probes;
        std::vector<CStep> m_steps;
    };
    const CSequence sequences[] = {
        {"an exact record goes before a pattern that matches first",
         {"%.rt.x"},
         {{"+%.rt.> LOCAL", {"%.rt.> LOCAL"}, {"%.rt.x"}},
          {"+%.rt.x SUBSCRIBED", {"%.rt.> LOCAL", "%.rt.x SUBSCRIBED"}, {"%.rt.x"}},
          {"-%.rt.x", {"%.rt.> LOCAL"}, {"%.rt.x"}},
          {"-%.rt.>", {}, {}}}},
        {"registering twice with the same option is one registration",
         {"%.twice"},
         {{"+%.twice SUBSCRIBED", {"%.twice SUBSCRIBED"}, {"%.twice"}},
          {"+%.twice SUBSCRIBED", {"%.twice SUBSCRIBED"}, {"%.twice"}},
          {"-%.twice", {}, {}},
          {"-%.twice", {}, {}}}},
        {"a pattern unregistered through an address it matches goes with its record",
         {"%.w.q"},
         {{"+%.w.> SUBSCRIBED", {"%.w.> SUBSCRIBED"}, {"%.w.q"}}, {"-%.w.q", {}, {}}}},
        {"unregistering one of two leaves the other",
         {"%.a", "%.b"},
         {{"+%.a SUBSCRIBED", {"%.a SUBSCRIBED"}, {"%.a"}},
          {"+%.b SHARED", {"%.a SUBSCRIBED", "%.b SHARED"}, {"%.a", "%.b"}},
          {"-%.a", {"%.b SHARED"}, {"%.b"}},
          {"-%.never", {"%.b SHARED"}, {"%.b"}}}},
    };
    for (const CSequence& sequence : sequences)
    {
        SCOPED_TRACE(sequence.m_name);
        const std::string stem = CModuleHost::Fresh("unreg.seq");
        const auto resolve = [&stem](std::string text) {
            for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + stem.size()))
                text.replace(at, 1, stem);
            return text;
        };
        std::vector<std::string> probes;
        for (const std::string& probe : sequence.m_probes)
            probes.push_back(resolve(probe));
        for (const CStep& step : sequence.m_steps)
        {
            const std::string action = resolve(step.m_action);
            SCOPED_TRACE(action);
            const std::size_t blank = action.find(' ');
            if (action[0] == '+')
                ASSERT_NO_THROW(Service().Register(action.substr(1, blank - 1), action.substr(blank + 1)));
            else
                ASSERT_NO_THROW(Service().Unregister(action.substr(1)));
            std::vector<std::string> info;
            for (const std::string& entry : step.m_info)
                info.push_back(resolve(entry));
            std::set<std::string> reached;
            for (const std::string& address : step.m_reached)
                reached.insert(resolve(address));
            EXPECT_EQ(Info(), info);
            EXPECT_EQ(Reached(probes, reached), reached);
        }
    }
}
