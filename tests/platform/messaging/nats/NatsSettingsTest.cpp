/*
 * Checks how the bus ping settings are read from environment variables: their defaults, overrides,
 * the dead-link bound worked out from them, and the errors for bad values. No server is started;
 * the URL is only an argument to the parser.
 */
#include "CNatsServer.h"
#include "messaging/CVARO.h"
#include "messaging/nats/CNatsSettings.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
using namespace std::chrono_literals;

const char* const s_url = "nats://127.0.0.1:4222";

TEST(NatsSettingsTest, PingSettingsAndTheDeadLinkBound)
{
    {
        // Read before the overrides below exist, so this expects neither variable to be set in the
        // environment running the test.
        const CNatsSettings defaults = CNatsSettings::FromEnvironment(s_url);
        EXPECT_EQ(defaults.m_pingIntervalMs, 2000);
        EXPECT_EQ(defaults.m_maxPingsOut, 3);
        // Within 10 s of the last answer.
        EXPECT_EQ(defaults.DeadLinkBound(), 8000ms);
    }
    CScopedEnv interval("VARO_BUS_PING_INTERVAL_MS", "250");
    CScopedEnv pings("VARO_BUS_MAX_PINGS_OUT", "5");
    const CNatsSettings set = CNatsSettings::FromEnvironment(s_url);
    EXPECT_EQ(set.m_pingIntervalMs, 250);
    EXPECT_EQ(set.m_maxPingsOut, 5);
    // The bound is the interval times one more than the pings allowed out: 250 * (5 + 1) = 1500,
    // as 2000 * (3 + 1) = 8000 above.
    EXPECT_EQ(set.DeadLinkBound(), 1500ms);
}

TEST(NatsSettingsTest, BadPingSettingsAreRefusedByName)
{
    struct CCase
    {
        const char* m_variable;
        const char* m_value;
        const char* m_named; // what the error must name
    };
    const CCase cases[] = {
        {"VARO_BUS_PING_INTERVAL_MS", "0", "VARO_BUS_PING_INTERVAL_MS=\"0\""},
        {"VARO_BUS_PING_INTERVAL_MS", "2s", "VARO_BUS_PING_INTERVAL_MS=\"2s\""},
        {"VARO_BUS_MAX_PINGS_OUT", "-1", "VARO_BUS_MAX_PINGS_OUT=\"-1\""},
        // Each within range, the bound past what a millisecond count holds.
        {"VARO_BUS_PING_INTERVAL_MS", "2000000000", "lower one of them"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_variable) + "=" + c.m_value);
        // Lives for one pass of the loop, so each case meets only its own bad value; the last one
        // relies on the default of 3 pings, giving 2000000000 * 4 ms.
        CScopedEnv value(c.m_variable, c.m_value);
        try
        {
            CNatsSettings::FromEnvironment(s_url);
            ADD_FAILURE() << "accepted";
        }
        catch (const CVAROError& e)
        {
            EXPECT_NE(std::string(e.what()).find(c.m_named), std::string::npos) << e.what();
        }
    }
}
} // namespace
