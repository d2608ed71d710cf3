/*
 * Puts error reports into the process-wide data store, dispatches them by name to a hook that
 * prints to a string stream, and checks both the text and what is left in the store. The fixture
 * clears the store and starts the hook before a test, then stops the hook and clears the store
 * after it. Since store and dispatcher are shared by the whole process, a report or handler left
 * behind would reach the next test.
 */
#include "CErrorHook.h"

#include "SPIDataStore.h"
#include "datastore/CGlobalStore.h"
#include "dispatch/DispatchSvc.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace
{
using HookServices = DispatchSvcTypenames<KVString, int, SPIDataStoreIterator&>;

// The document the bridge builds for a failed inbound dispatch.
SPIDataStoreIterator AddReport(const std::string& code, const std::string& detail, const std::string& contents)
{
    SPIDataStoreIterator error = CGlobalStore::Get().AddChild("Error", "");
    error.AddChild("Context", "varoSvc.cpp::varoSvc::handle_output():457");
    error.AddChild("Code", code);
    error.AddChild("Detail", detail);
    SPIDataStoreIterator message = error.AddChild("CNXMessage", "");
    message.AddChild("Source", "demo.client");
    message.AddChild("Destination", "demo.fail");
    message.AddChild("Reply", "demo.client");
    message.AddChild("Contents", contents);
    return error;
}

// The handler signature takes the iterator by non-const reference, so callers pass a named
// iterator and must assume the hook may change it.
int Report(SPIDataStoreIterator& position)
{
    return HookServices::GetNameMgr()->Dispatch("PlinthHooks", "Plinth::Error", position);
}

class ErrorHookTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CGlobalStore::Clear();
        m_hook.Start();
    }
    void TearDown() override
    {
        m_hook.Stop();
        CGlobalStore::Clear();
    }

    // A missing child shows as the End() of the same iterator, so both sides of the comparison
    // come from one root.
    bool ReportInStore() const
    {
        SPIDataStoreIterator root = CGlobalStore::Get();
        return root.Find("Error") != root.End();
    }

    // Declared before m_hook, which is constructed with it: members are built in this order and
    // destroyed in reverse, so the stream outlives the hook.
    std::ostringstream m_out;
    CErrorHook m_hook {m_out};
};

TEST_F(ErrorHookTest, PrintsTheReportAndRemovesIt)
{
    SPIDataStoreIterator report = AddReport("4100", "handler failed", "request 1");
    EXPECT_EQ(Report(report), 0);
    // A nonzero positive code is shown in hex too: 4100 is 4096 + 4, hence 0x1004. The children of
    // CNXMessage are indented two spaces more than their parent.
    EXPECT_EQ(m_out.str(), "varoErrorHook: error report (Error)\n"
                           "  Context: varoSvc.cpp::varoSvc::handle_output():457\n"
                           "  Code: 4100 (0x1004)\n"
                           "  Detail: handler failed\n"
                           "  CNXMessage:\n"
                           "    Source: demo.client\n"
                           "    Destination: demo.fail\n"
                           "    Reply: demo.client\n"
                           "    Contents: request 1\n");
    EXPECT_FALSE(ReportInStore());
}

TEST_F(ErrorHookTest, EachReportIsPrintedFresh)
{
    SPIDataStoreIterator first = AddReport("4100", "first failure", "a");
    Report(first);
    SPIDataStoreIterator second = AddReport("0", "second failure", "b");
    Report(second);
    const std::string text = m_out.str();
    EXPECT_NE(text.find("Detail: first failure"), std::string::npos);
    // Searching across the line break proves that code 0 gets no hex form: the newline must follow
    // the digit directly.
    EXPECT_NE(text.find("Code: 0\n  Detail: second failure"), std::string::npos) << text;
    EXPECT_FALSE(ReportInStore());
}

TEST_F(ErrorHookTest, ValuesFromTheBusAreEscapedAndCut)
{
    // The 88 bytes over the limit make 600 in all, the total the cut value must still name; that
    // holds for a limit of 512.
    const std::string longContents(CErrorHook::s_valueLimit + 88, 'x');
    SPIDataStoreIterator report = AddReport("-5", std::string("line\n\x1b[2Jgone\\"), longContents);
    Report(report);
    const std::string text = m_out.str();
    EXPECT_NE(text.find("Code: -5\n"), std::string::npos) << text;
    // The line feed and the escape byte come out as \x0a and \x1b, and the backslash is doubled so
    // that it can't be taken for the start of an escape.
    EXPECT_NE(text.find("Detail: line\\x0a\\x1b[2Jgone\\\\\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(CErrorHook::s_valueLimit, 'x') + "... (600 bytes in all)\n"), std::string::npos);
}

TEST_F(ErrorHookTest, HandedTheRootItPrintsAndLeavesTheStore)
{
    // This child would vanish if the hook removed the root as it removes an ordinary report.
    CGlobalStore::Get().AddChild("Endpoints", "");
    SPIDataStoreIterator root = CGlobalStore::Get();
    EXPECT_EQ(Report(root), 0);
    EXPECT_NE(m_out.str().find("the report is the root of the data store; it stays"), std::string::npos);
    // Reads the root anew, not through the iterator the handler had by reference.
    SPIDataStoreIterator fresh = CGlobalStore::Get();
    EXPECT_NE(fresh.Find("Endpoints"), fresh.End());
}

TEST_F(ErrorHookTest, StopWithdrawsTheHook)
{
    // TearDown stops the hook a second time, so Stop must accept a hook that is already stopped.
    m_hook.Stop();
    SPIDataStoreIterator report = AddReport("4100", "unheard", "x");
    EXPECT_EQ(Report(report), DISPATCH_NO_HANDLER);
    EXPECT_TRUE(m_out.str().empty());
    EXPECT_TRUE(ReportInStore());
}
} // namespace
