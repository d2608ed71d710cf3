// The figures of "varoSvcStats" after traffic whose outcome the test knows
// message by message: every counter is checked exactly.
#include "CModuleTest.h"
#include "CThreadState.h"

#include "IIPCSvc.h"

#include "CNXException.h"
#include "dispatch/DispatchSvc.h"
#include "xml/CNXXMLDocument2.h"
#include "xml/CNXXMLMsg2.h"

#include <cstdlib>
#include <future>
#include <map>

namespace
{
using RequestServices = DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>;

// Checks the service's counters from outside: messages go in through a bus peer or out through the
// service's handlers, and the figures are read back by dispatching a "varoSvcStats" request. The
// service is loaded with two subjects, one that a test may give a handler and one left without,
// while the peer holds a third address for what the service sends out. Arrivals are counted
// asynchronously, so a test waits for the received total before it compares anything.
class StatsTest : public CModuleTest
{
protected:
    void SetUp() override
    {
        m_handled = CModuleHost::Fresh("stats.handled");
        m_unhandled = CModuleHost::Fresh("stats.unhandled");
        m_back = CModuleHost::Fresh("stats.back");
        ASSERT_EQ(LoadService(CModuleHost::Subject(m_handled) + CModuleHost::Subject(m_unhandled)), 0);
        m_peer.Register(m_back);
    }

    // The response of one stats request, as the support handlers give it.
    static CNXXMLDocument2 Stats()
    {
        CNXXMLMsg2 request("<varoSvcStats/>");
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. After a failure the caller still gets a document.
        EXPECT_EQ(RequestServices::GetNameMgr()->GetKeyMgr("KVSupportHandlers")->Dispatch("varoSvcStats", request), 0);
        EXPECT_FALSE(request.HasError()) << request.GetErrorSummary() << ": " << request.GetErrorDetail();
        CNXXMLDocument2 document;
        document.Load(request.GetResponse().ToString());
        return document;
    }

    // Reads the counters at `path` into a map that can be compared whole. A missing element gives
    // an empty map and a missing attribute no entry, so a comparison also checks which figures are
    // present: "Handlers" is expected on an address but not on the service.
    static std::map<std::string, std::string> Figures(const CNXXMLDocument2& document, const std::string& path)
    {
        std::map<std::string, std::string> figures;
        const CNXXMLNode2 node = document.SelectSingleNode(path);
        if (node.IsNull())
            return figures;
        // "Dropped" is not in this list, so comparisons made through this map say nothing about
        // drops.
        for (const char* name : {"Received", "Dispatched", "Unhandled", "Failures", "Sent", "Published",
                                 "SendFailures", "PublishFailures", "Handlers"})
            if (node.HasAttribute(name))
                figures[name] = node.GetAttribute(name);
        return figures;
    }

    // The address is matched as a literal attribute value, so the "*" of a pattern finds only the
    // pattern's own entry, not the addresses it covers.
    std::string AddressPath(const std::string& address) const
    {
        return "varoSvcStats/Addresses/Address[@Name='" + address + "']";
    }

    // The arrivals are counted on the reactor thread: waits, bounded, until
    // the service has taken `count` of them.
    static bool WaitForReceived(const std::string& count)
    {
        // A figure that is missing reads as an empty string and keeps the wait going. The match is
        // exact, so a count that has already gone past `count` ends in a timeout.
        return WaitUntil([&count] { return Figures(Stats(), "varoSvcStats/Service")["Received"] == count; });
    }

    std::string m_handled;
    std::string m_unhandled;
    std::string m_back;
    CBusPeer m_peer;
    CTestComponent m_component;
};
} // namespace

TEST_F(StatsTest, KnownTrafficGivesExactFiguresPerServiceAndAddress)
{
    const int requests = 7;
    const int failing = 2;
    const int strays = 3;
    m_component.Listen(m_handled);
    // The exception makes a message count as a failure instead of a dispatch: of 7 requests, 2
    // throw and 5 return 0.
    m_component.SetReaction(m_handled, [](CNXMessage& message) -> int {
        if (message.GetContents() == "fail")
            throw CNXException("statsHandler", 3, "the handler refused the message");
        return 0;
    });
    for (int i = 0; i < requests; ++i)
        m_peer.Send(m_handled, i < failing ? "fail" : "ok");
    for (int i = 0; i < strays; ++i)
        m_peer.Send(m_unhandled, "nobody");
    // 7 requests and 3 strays make 10.
    ASSERT_TRUE(WaitForReceived(std::to_string(requests + strays)));

    // Out through the service's handlers: a send and a publish that reach
    // the bus, and a send the bus refuses (a pattern is no destination).
    CNXMessage reply(m_handled, m_back, "", "answer");
    // The key is the handled address, so what goes out is counted there. The destination is the
    // peer's address, so nothing comes back to raise the service's received count.
    EXPECT_EQ(CTestComponent::Dispatch("IPC_SEND_HANDLERS", m_handled, reply), 0);
    CNXMessage notice(m_handled, m_back, "", "notice");
    EXPECT_EQ(CTestComponent::Dispatch("IPC_PUBLISH_HANDLERS", m_handled, notice), 0);
    CNXMessage refused(m_handled, "stats.*", "", "refused");
    EXPECT_THROW(CTestComponent::Dispatch("IPC_SEND_HANDLERS", m_handled, refused), CNXException);
    ASSERT_TRUE(m_peer.Receive().has_value());
    ASSERT_TRUE(m_peer.Receive().has_value());

    const CNXXMLDocument2 stats = Stats();
    const std::map<std::string, std::string> service {
        {"Received", "10"}, {"Dispatched", "5"}, {"Unhandled", "3"},    {"Failures", "2"},
        {"Sent", "1"},      {"Published", "1"},  {"SendFailures", "1"}, {"PublishFailures", "0"}};
    EXPECT_EQ(Figures(stats, "varoSvcStats/Service"), service);
    // The handled address differs from the total only by the 3 strays: 10 - 3 = 7 received and
    // none unhandled. The outbound figures stay equal because all three calls used this address as
    // their key.
    std::map<std::string, std::string> handled = service;
    handled["Received"] = "7";
    handled["Unhandled"] = "0";
    handled["Handlers"] = "1";
    EXPECT_EQ(Figures(stats, AddressPath(m_handled)), handled);
    const std::map<std::string, std::string> unhandled {
        {"Received", "3"}, {"Dispatched", "0"}, {"Unhandled", "3"},    {"Failures", "0"},         {"Sent", "0"},
        {"Published", "0"}, {"SendFailures", "0"}, {"PublishFailures", "0"}, {"Handlers", "0"}};
    EXPECT_EQ(Figures(stats, AddressPath(m_unhandled)), unhandled);

    // The last error is the refused send, on the service and its address;
    // the handler's failure stays the last one of nothing else.
    const CNXXMLNode2 last = stats.SelectSingleNode("varoSvcStats/Service/LastError");
    ASSERT_FALSE(last.IsNull());
    EXPECT_NE(last.GetValue().find("stats.*"), std::string::npos) << last.GetValue();
    EXPECT_FALSE(last.GetAttribute("Time").empty());
    EXPECT_TRUE(stats.SelectSingleNode(AddressPath(m_unhandled) + "/LastError").IsNull());

    const CNXXMLNode2 bus = stats.SelectSingleNode("varoSvcStats/Bus");
    EXPECT_EQ(bus.GetAttribute("Url"), "embedded in-process bus");
    EXPECT_EQ(bus.GetAttribute("State"), "connected");
    EXPECT_EQ(stats.SelectSingleNode("varoSvcStats/Service").GetAttribute("Contact"), "tests");
    EXPECT_FALSE(stats.SelectSingleNode("varoSvcStats/Host").GetAttribute("Version").empty());
}

TEST_F(StatsTest, AnAddressShowsWhileRegisteredAndKeepsItsCountsWhenRegisteredAgain)
{
    m_peer.Send(m_unhandled, "one");
    // The arrival must be counted before the address is unregistered, or there may be no count to
    // keep.
    ASSERT_TRUE(WaitForReceived("1"));
    m_host.Ipc()->Unregister(m_unhandled);
    EXPECT_TRUE(Stats().SelectSingleNode(AddressPath(m_unhandled)).IsNull());
    m_host.Ipc()->Register(m_unhandled, "SUBSCRIBED");
    // A fresh entry would show "0" here.
    EXPECT_EQ(Figures(Stats(), AddressPath(m_unhandled))["Received"], "1");
}

// A pattern unregistered goes from the list, not the address of its own
// that it covers and that was registered first.
TEST_F(StatsTest, UnregisteringAPatternLeavesTheAddressItCovers)
{
    const std::string pattern = m_unhandled + ".*";
    const std::string covered = m_unhandled + ".one";
    m_host.Ipc()->Register(covered, "SUBSCRIBED");
    m_host.Ipc()->Register(pattern, "SUBSCRIBED");
    m_host.Ipc()->Unregister(pattern);
    const CNXXMLDocument2 stats = Stats();
    EXPECT_FALSE(stats.SelectSingleNode(AddressPath(covered)).IsNull());
    EXPECT_TRUE(stats.SelectSingleNode(AddressPath(pattern)).IsNull());
}

// The embedded bus counts drops by registration only: the service's total
// must still show them. The handler holds the reactor thread until the
// flood is sent, so a small arrival bound overflows.
TEST(StatsDropTest, DropsOnTheEmbeddedBusShowOnTheAddressAndInTheTotal)
{
    ::setenv("VARO_ARRIVAL_MAX_MSGS", "4", 1);
    const std::string address = CModuleHost::Fresh("stats.drops");
    CModuleHost host;
    // The result is kept and checked only after the variable is unset: a failed ASSERT leaves the
    // test at once, and the small bound would then apply to later tests in the process.
    const int loaded = host.Load(CModuleHost::ConfigXml("", CModuleHost::Subject(address)));
    ::unsetenv("VARO_ARRIVAL_MAX_MSGS");
    ASSERT_EQ(loaded, 0);
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    CTestComponent component;
    component.Listen(address);
    // The captured copy shares its state with the promise. The first call blocks until the
    // release, and calls after it return at once.
    component.SetReaction(address, [release](CNXMessage&) -> int {
        release.wait();
        return 0;
    });
    CBusPeer peer;
    const int sent = 50;
    for (int i = 0; i < sent; ++i)
        peer.Send(address, "flood");
    // Released only after the last send. Earlier, the reactor could drain the queue between sends
    // and the bound of 4 might never be reached.
    released.set_value();

    std::map<std::string, std::string> service;
    std::map<std::string, std::string> shown;
    // A failed ASSERT in here leaves only the lambda, so callers must check HasFatalFailure
    // themselves. Both maps are filled from one response, which keeps the address and the total
    // comparable.
    auto read = [&] {
        CNXXMLMsg2 request("<varoSvcStats/>");
        ASSERT_EQ(RequestServices::GetNameMgr()->GetKeyMgr("KVSupportHandlers")->Dispatch("varoSvcStats", request), 0);
        CNXXMLDocument2 document;
        document.Load(request.GetResponse().ToString());
        const CNXXMLNode2 node = document.SelectSingleNode("varoSvcStats/Addresses/Address[@Name='" + address + "']");
        ASSERT_FALSE(node.IsNull());
        shown = {{"Received", node.GetAttribute("Received")}, {"Dropped", node.GetAttribute("Dropped")}};
        service = {{"Dropped", document.SelectSingleNode("varoSvcStats/Service").GetAttribute("Dropped")}};
    };
    WaitUntil(
        [&] {
            read();
            // HasFatalFailure comes first because std::stoi throws on the empty string of a figure
            // that was never read. Using >= ends the wait on an overshoot too, which the exact
            // comparison below then reports.
            return HasFatalFailure() || std::stoi(shown["Received"]) + std::stoi(shown["Dropped"]) >= sent;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
    ASSERT_FALSE(HasFatalFailure());
    // Each of the 50 messages must be counted once, as received or as dropped.
    EXPECT_EQ(std::stoi(shown["Received"]) + std::stoi(shown["Dropped"]), sent);
    EXPECT_GT(std::stoi(shown["Dropped"]), 0);
    // The service has just this one address, so its total must equal the address's own figure.
    EXPECT_EQ(service["Dropped"], shown["Dropped"]);
}
