#ifndef TESTS_VAROSVC2_CMODULETEST_H
#define TESTS_VAROSVC2_CMODULETEST_H

#include "CBusPeer.h"
#include "CModuleHost.h"
#include "CTestComponent.h"
#include "CThreadState.h"
#include "trace/KVTrace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

// One hosted service per test, with a trace instance of its own whose
// lines are captured from before the load.
class CModuleTest : public ::testing::Test
{
protected:
    CModuleTest()
        : m_instance(CModuleHost::Fresh("ModuleTrace")), m_trace(m_instance), m_systemTrace("SystemTrace")
    {
    }

    // Loads a service registering `subjects` (inner XML of "Subjects").
    int LoadService(const std::string& subjects)
    {
        return m_host.Load(CModuleHost::ConfigXml(m_instance, subjects));
    }

    // Loads a service registering one fresh SUBSCRIBED address "<stem>.<n>".
    void LoadOneAddress(const std::string& stem, std::string& address)
    {
        address = CModuleHost::Fresh(stem);
        ASSERT_EQ(LoadService(CModuleHost::Subject(address)), 0);
    }

    static std::vector<std::string> Texts(const std::vector<CTraceRecord>& records)
    {
        std::vector<std::string> texts;
        for (const CTraceRecord& record : records)
            texts.push_back(record.m_text);
        return texts;
    }

    // Messages written on the service's instance at `level` containing `fragment`.
    std::size_t Lines(const std::string& fragment, long level) const { return m_trace.Find(fragment, level).size(); }

    // Lines written on another thread: polls the capture, bounded.
    bool WaitForLines(const std::string& fragment, long level, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        return WaitUntil([&] { return Lines(fragment, level) >= count; }, timeout);
    }

    std::string m_instance;
    CTraceCapture m_trace;
    CTraceCapture m_systemTrace;
    CModuleHost m_host;
};

#endif
