#include "messaging/connection/CStopDeadline.h"

#include <gtest/gtest.h>

namespace
{
using namespace std::chrono_literals;

class CStopDeadlineTest : public ::testing::Test
{
protected:
    void TearDown() override { CStopDeadline::Clear(); }
};

TEST_F(CStopDeadlineTest, AWaitGetsWhatTheStopCanSpare)
{
    struct CCase
    {
        const char* m_name;
        bool m_stopping;
        std::chrono::milliseconds m_left; // of the stop, when stopping
        std::chrono::milliseconds m_wanted;
        std::chrono::milliseconds m_atLeast, m_atMost;
    };
    const CCase cases[] = {
        {"no stop under way", false, 0ms, 2000ms, 2000ms, 2000ms},
        {"the stop has time to spare", true, 60000ms, 2000ms, 2000ms, 2000ms},
        {"half of what is left of a tight stop", true, 2000ms, 30000ms, 900ms, 1000ms},
        {"a stop already over waits no more", true, -500ms, 2000ms, 0ms, 0ms},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        CStopDeadline::Clear();
        if (c.m_stopping)
            CStopDeadline::Set(CStopDeadline::CClock::now() + c.m_left);
        const std::chrono::milliseconds budget = CStopDeadline::Budget(c.m_wanted);
        EXPECT_GE(budget, c.m_atLeast);
        EXPECT_LE(budget, c.m_atMost);
    }
}
} // namespace
