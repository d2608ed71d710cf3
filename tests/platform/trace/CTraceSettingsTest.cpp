/*
 * Tests the text that sets trace levels per instance: what it accepts, how it is refused, and how
 * it arrives from the environment. Texts go in through CTraceConfig, and the effect is read back
 * with IsEnabled, mostly gathered by EnabledLevels into a short list. The settings are shared by
 * the whole process, so the fixture puts the defaults back before and after each test.
 */
#include "CNXException.h"
#include "trace/KVTrace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace
{
class CTraceSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override { CTraceConfig::Configure(""); }
    void TearDown() override
    {
        ::unsetenv("VARO_TRACE");
        ::unsetenv("VARO_TRACE_FILE");
        CTraceConfig::Configure("");
    }
};

// The levels 1..12 of one instance as a text such as "1,2,6": easier to read
// in a table than twelve booleans.
std::string EnabledLevels(const std::string& instance)
{
    std::string levels;
    // Stops at 12, so a higher level does not show in the result even when it is enabled.
    for (long level = 1; level <= 12; ++level)
    {
        if (CTraceConfig::IsEnabled(instance, level))
            levels += (levels.empty() ? "" : ",") + std::to_string(level);
    }
    return levels;
}

TEST_F(CTraceSettingsTest, DefaultsAreErrorsAndWarningsOfEveryInstance)
{
    EXPECT_EQ(EnabledLevels("SystemTrace"), "1,2");
    EXPECT_EQ(EnabledLevels("AnyOtherInstance"), "1,2");
    // Asking about a level outside 1..31 is answered with false, whereas setting one throws.
    EXPECT_FALSE(CTraceConfig::IsEnabled("SystemTrace", 0));
    EXPECT_FALSE(CTraceConfig::IsEnabled("SystemTrace", 32));
}

struct CGoodCase
{
    const char* m_text;
    std::vector<std::pair<const char*, const char*>> m_expected; // instance, enabled levels 1..12
};

TEST_F(CTraceSettingsTest, GoodTextsSetLevelsPerInstance)
{
    // Entries are separated by ";" and their order does not matter: `*` covers the instances
    // without an entry of their own, even when it comes last. An instance's entry replaces the
    // defaults instead of adding to them, so "SystemTrace=9" turns 1 and 2 off there. Spaces,
    // empty entries and repeated levels are harmless. "B=31" shows as empty because EnabledLevels
    // does not look that far.
    const CGoodCase cases[] = {
        {"", {{"A", "1,2"}}},
        {"   ", {{"A", "1,2"}}},
        {"off", {{"A", ""}, {"SystemTrace", ""}}},
        {" off ", {{"A", ""}}},
        {"*=off", {{"A", ""}}},
        {"*=1", {{"A", "1"}}},
        {"*=1,2;SystemTrace=1-3,6,10", {{"A", "1,2"}, {"SystemTrace", "1,2,3,6,10"}}},
        {"SystemTrace=9", {{"A", "1,2"}, {"SystemTrace", "9"}}},
        {"SystemTrace=off;*=1-12", {{"A", "1,2,3,4,5,6,7,8,9,10,11,12"}, {"SystemTrace", ""}}},
        {" * = 1 , 3 - 4 ; B = 6 ", {{"A", "1,3,4"}, {"B", "6"}}},
        {"*=1,2;", {{"A", "1,2"}}},
        {";;B=3;;", {{"A", "1,2"}, {"B", "3"}}},
        {"B=3-3", {{"B", "3"}}},
        {"B=2,2,1-2", {{"B", "1,2"}}},
        {"B=31", {{"B", ""}}},
        {"B=1@stderr", {{"B", "1"}}},
        {"*=2@stderr;B=1,9@ stderr ", {{"A", "2"}, {"B", "1,9"}}},
    };
    for (const auto& c : cases)
    {
        // Back to the defaults, so that no row passes on what the row before it left.
        CTraceConfig::Configure("");
        ASSERT_NO_THROW(CTraceConfig::Configure(c.m_text)) << "text: " << c.m_text;
        for (const auto& [instance, levels] : c.m_expected)
            EXPECT_EQ(EnabledLevels(instance), levels) << "text: \"" << c.m_text << "\", instance " << instance;
    }
    CTraceConfig::Configure("B=31");
    EXPECT_TRUE(CTraceConfig::IsEnabled("B", 31));
}

struct CBadCase
{
    const char* m_text;
    const char* m_entry; // the entry the message names
    const char* m_fault;
};

TEST_F(CTraceSettingsTest, BadTextsThrowNamingTheFaultAndKeepTheSettings)
{
    // The message quotes the entry at fault, not the whole text: "B=1;B=2" is blamed on "B=2".
    // "-1" reads as a range without a start, hence the empty level number. 32 is a number out of
    // range, while 99999999999 is not taken as a level number at all. "off" without a name works
    // as the whole text but not as one entry among others.
    const CBadCase cases[] = {
        {"SystemTrace", "SystemTrace", "no '='"},
        {"=1", "=1", "no instance name"},
        {"B=", "B=", "no levels given"},
        {"B=0", "B=0", "level 0 is outside 1..31"},
        {"B=32", "B=32", "level 32 is outside 1..31"},
        {"B=99999999999", "B=99999999999", "\"99999999999\" is not a level number"},
        {"B=a", "B=a", "\"a\" is not a level number"},
        {"B=on", "B=on", "\"on\" is not a level number"},
        {"B=-1", "B=-1", "\"\" is not a level number"},
        {"B=1-", "B=1-", "\"\" is not a level number"},
        {"B=1,,2", "B=1,,2", "an empty item"},
        {"B=1,", "B=1,", "an empty item"},
        {"B=3-1", "B=3-1", "the range 3-1 runs backwards"},
        {"B=1@", "B=1@", "unknown destination"},
        {"B=1@syslog", "B=1@syslog", "unknown destination \"syslog\""},
        {"B=1@file:", "B=1@file:", "file: names no path"},
        {"B=1;B=2", "B=2", "the instance B is given twice"},
        {"*=1;*=2", "*=2", "* is given twice"},
        {"my trace=1", "my trace=1", "the instance name \"my trace\" contains a space"},
        {"B=1;off", "off", "no '='"},
    };
    // Level 6 is not a default, so the check after each row notices both a partly applied text and
    // a fall back to the defaults.
    CTraceConfig::Configure("B=6");
    for (const auto& c : cases)
    {
        try
        {
            CTraceConfig::Configure(c.m_text);
            ADD_FAILURE() << "no exception for \"" << c.m_text << "\"";
        }
        catch (const CNXException& error)
        {
            const std::string message = error.GetErrorMessage();
            const std::string expected = "\"" + std::string(c.m_entry) + "\": " + c.m_fault;
            EXPECT_NE(message.find(expected), std::string::npos) << "text \"" << c.m_text << "\" gave: " << message;
            EXPECT_NE(error.GetErrorContext().find("CTraceSettings::Parse"), std::string::npos);
        }
        EXPECT_EQ(EnabledLevels("B"), "6") << "settings changed by \"" << c.m_text << "\"";
    }
}

TEST_F(CTraceSettingsTest, SetLevelsChangesOneInstanceAndRefusesLevelsOutOfRange)
{
    CTraceConfig::SetLevels("B", {3, 9});
    EXPECT_EQ(EnabledLevels("B"), "3,9");
    EXPECT_EQ(EnabledLevels("A"), "1,2");
    // `*` reaches A, which has no levels of its own, and leaves B with those it was given.
    CTraceConfig::SetLevels("*", {1});
    EXPECT_EQ(EnabledLevels("A"), "1");
    EXPECT_EQ(EnabledLevels("B"), "3,9");
    EXPECT_THROW(CTraceConfig::SetLevels("B", {0}), CNXException);
    EXPECT_THROW(CTraceConfig::SetLevels("B", {32}), CNXException);
    EXPECT_EQ(EnabledLevels("B"), "3,9");
}

TEST_F(CTraceSettingsTest, EnvironmentIsAppliedAndBadTextFallsBackToDefaultsWithAMessage)
{
    ::setenv("VARO_TRACE", "*=3;SystemTrace=1-3,6", 1);
    CTraceConfig::ConfigureFromEnvironment();
    EXPECT_EQ(EnabledLevels("A"), "3");
    EXPECT_EQ(EnabledLevels("SystemTrace"), "1,2,3,6");

    ::setenv("VARO_TRACE", "SystemTrace=1-40", 1);
    ::testing::internal::CaptureStderr();
    // Unlike Configure, this does not throw on a bad text: it prints the fault and takes the
    // defaults. The levels set just before are dropped too, so A goes from 3 back to "1,2".
    CTraceConfig::ConfigureFromEnvironment();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("VARO_TRACE"), std::string::npos) << printed;
    EXPECT_NE(printed.find("level 40 is outside 1..31"), std::string::npos) << printed;
    EXPECT_EQ(EnabledLevels("SystemTrace"), "1,2");
    EXPECT_EQ(EnabledLevels("A"), "1,2");

    ::unsetenv("VARO_TRACE");
    CTraceConfig::ConfigureFromEnvironment();
    EXPECT_EQ(EnabledLevels("A"), "1,2");
}
} // namespace
