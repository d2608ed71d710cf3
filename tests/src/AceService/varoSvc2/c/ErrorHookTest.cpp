/*
 * Lets a component's handler throw while the service dispatches a message to it, and checks how
 * the failure is reported: as a trace line and, if an error hook listens, as an "Error" tree in
 * the global store. A peer sends to m_address, the service calls the component, and the reaction
 * set in SetUp throws. Dispatch runs apart from the test body, so each test waits for the line or
 * the report before it checks the outcome.
 */
#include "CModuleTest.h"

#include "CNXException.h"
#include "SPIDataStore.h"
#include "datastore/CGlobalStore.h"

#include <stdexcept>

namespace
{
class ErrorHookTest : public CModuleTest
{
protected:
    void SetUp() override
    {
        // Comes first because it fills m_address, which the component and the peer use from then
        // on.
        LoadOneAddress("err", m_address);
        m_component.Listen(m_address);
        m_component.SetReaction(m_address,
                                [](CNXMessage&) -> int { throw CNXException("hookContext", 3, "hookText"); });
    }

    void SendFailing()
    {
        CNXMessage message("err.source", m_address, "err.reply", "err contents");
        m_peer.Client().SendAsync(message);
    }

    static bool HasErrorNode()
    {
        SPIDataStoreIterator root = CGlobalStore::Get();
        return root.Find("Error") != root.End();
    }

    std::string m_address;
    CBusPeer m_peer;
    CTestComponent m_component;
};
} // namespace

TEST_F(ErrorHookTest, WithoutHookOnlyTheTraceLineIsWritten)
{
    SendFailing();
    // The thrown code 3 survives in the detail text only; the report's own code is 4100.
    ASSERT_TRUE(WaitForLines(": hookContext: hookText (code 3) (Code: 4100)", 1));
    const auto lines = m_trace.Find(" (Code: 4100)", 1);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].m_scope.find("varoSvc::handle_error"), std::string::npos);
    EXPECT_EQ(lines[0].m_text.find("src/AceService/varoSvc2/c/varoSvc.cpp::varoSvc::handle_output():"), 0U)
        << lines[0].m_text;
    // The tree is built for a hook; with none listening the store gets no node.
    EXPECT_FALSE(HasErrorNode());
}

TEST_F(ErrorHookTest, HookReceivesTheNineNodesInOrder)
{
    CTestComponent hook;
    hook.ListenForErrors();
    SendFailing();
    ASSERT_TRUE(hook.WaitForErrors(1));
    const auto report = hook.ErrorReports().at(0);
    EXPECT_EQ(report.m_name, "Error");
    ASSERT_EQ(report.m_nodes.size(), 8U); // below "Error"
    const std::vector<std::string> names = {"Context",           "Code",
                                            "Detail",            "CNXMessage",
                                            "CNXMessage/Source", "CNXMessage/Destination",
                                            "CNXMessage/Reply",  "CNXMessage/Contents"};
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(report.m_nodes[i].first, names[i]);
    EXPECT_NE(report.m_nodes[0].second.find("varoSvc::handle_output()"), std::string::npos);
    EXPECT_EQ(report.m_nodes[1].second, "4100");
    EXPECT_EQ(report.m_nodes[2].second, "hookContext: hookText (code 3)");
    // "CNXMessage" has no value of its own; the four nodes below it hold the message.
    EXPECT_EQ(report.m_nodes[3].second, "");
    EXPECT_EQ(report.m_nodes[4].second, "err.source");
    EXPECT_EQ(report.m_nodes[5].second, m_address);
    EXPECT_EQ(report.m_nodes[6].second, "err.reply");
    EXPECT_EQ(report.m_nodes[7].second, "err contents");
    EXPECT_TRUE(HasErrorNode());
}

// If the store already has an "Error" node, the hook gets that tree as it stands: one "Context"
// child with the earlier text and nothing about the new failure.
TEST_F(ErrorHookTest, ExistingErrorNodeIsHandedOverUntouched)
{
    CGlobalStore::Get().AddChild("Error", "kept").AddChild("Context", "earlier");
    CTestComponent hook;
    hook.ListenForErrors();
    SendFailing();
    ASSERT_TRUE(hook.WaitForErrors(1));
    const auto report = hook.ErrorReports().at(0);
    ASSERT_EQ(report.m_nodes.size(), 1U);
    EXPECT_EQ(report.m_nodes[0], (std::pair<std::string, std::string> {"Context", "earlier"}));
    EXPECT_EQ(CGlobalStore::Get().Find("Error").GetValue(), "kept");
}

// Here the hook throws too, after the component's handler has. That must not stop the service, so
// a second message has to reach both the component and the hook.
TEST_F(ErrorHookTest, FailingHookEndsTheReportQuietly)
{
    CTestComponent hook;
    hook.ListenForErrors([](SPIDataStoreIterator&) -> int { throw std::runtime_error("hook broke"); });
    SendFailing();
    ASSERT_TRUE(hook.WaitForErrors(1));
    // The service goes on: the next message is dispatched and reported too.
    SendFailing();
    ASSERT_TRUE(hook.WaitForErrors(2));
    EXPECT_EQ(Lines("Exception while dispatching to error hook event.", 1), 0U);
    EXPECT_EQ(m_component.Received().size(), 2U);
}
