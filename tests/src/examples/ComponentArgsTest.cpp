/*
 * Checks how command words become settings, first in the option parser itself and then in the demo
 * client that builds its settings from them. A line of text is split into an argv array, Parse
 * takes that array together with an option pattern, and the values are then read by option letter.
 * Bad input is expected as an exception whose text holds both the reason and the usage line.
 */
#include "CComponentArgs.h"
#include "CDemoClientService.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
// argv as ACE hands it over: only the service's own words.
struct CWords
{
    explicit CWords(const std::string& line)
    {
        std::istringstream in(line);
        for (std::string word; in >> word;)
            m_words.push_back(word);
        // A second loop on purpose: pointers into the strings may be taken only once the vector
        // has stopped growing, since a reallocation would move the strings and leave the pointers
        // dangling.
        for (std::string& word : m_words)
            m_argv.push_back(word.data());
        // Ends the array with null as argv conventions require; Count does not include it.
        m_argv.push_back(nullptr);
    }
    int Count() const { return static_cast<int>(m_words.size()); }
    char** Argv() { return m_argv.data(); }

    std::vector<std::string> m_words;
    // Points into m_words, so a copied object would still refer to the words of the original.
    std::vector<char*> m_argv;
};

struct CRefusal
{
    const char* m_line;
    const char* m_reason;
};

class ComponentArgsRefusal : public ::testing::TestWithParam<CRefusal>
{
};

TEST_P(ComponentArgsRefusal, NamesTheWordAndTheUsage)
{
    CWords words(GetParam().m_line);
    CComponentArgs args("a:c:s", "-a <address> [-c <count>] [-s]");
    try
    {
        // The first of these three calls to throw decides the message. An empty line passes Parse
        // and fails in Required, while "-a x -c 0" gets as far as Number, which applies the range
        // 1 to 100.
        args.Parse(words.Count(), words.Argv());
        args.Required('a');
        args.Number('c', 1, 1, 100);
        FAIL() << "accepted: " << GetParam().m_line;
    }
    catch (const CComponentArgs::CError& error)
    {
        EXPECT_NE(std::string(error.what()).find(GetParam().m_reason), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("-a <address> [-c <count>] [-s]"), std::string::npos);
    }
}

// The last number has twenty digits and exceeds even an unsigned 64-bit integer; it must be
// refused with the typed text, not wrapped or cut to some value in range.
INSTANTIATE_TEST_SUITE_P(Words, ComponentArgsRefusal,
                         ::testing::Values(CRefusal {"", "option -a is missing"},
                                           CRefusal {"-a x -a y", "option -a is given twice"},
                                           CRefusal {"-q", "unknown option -q"},
                                           CRefusal {"-a", "option -a needs a value"},
                                           CRefusal {"-a x stray", "unexpected word 'stray'"},
                                           CRefusal {"-a x -sx", "option -s takes no value"},
                                           CRefusal {"-a x -c 0", "whole number from 1 to 100, got '0'"},
                                           CRefusal {"-a x -c 12z", "got '12z'"},
                                           CRefusal {"-a x -c 99999999999999999999", "got '9999"}));

TEST(ComponentArgs, TakesValuesWithAndWithoutBlank)
{
    // The value of -a is attached and that of -c stands apart; both forms must read the same.
    CWords words("-ademo.echo -c 7 -s");
    CComponentArgs args("a:c:s", "usage");
    args.Parse(words.Count(), words.Argv());
    EXPECT_EQ(args.Required('a'), "demo.echo");
    EXPECT_EQ(args.Number('c', 1, 1, 100), 7);
    EXPECT_TRUE(args.Has('s'));
}

TEST(ComponentArgs, NoWordsAtAll)
{
    CComponentArgs args("s", "usage");
    // With a count of 0 the parser must not touch the array, which may then be null.
    args.Parse(0, nullptr);
    EXPECT_FALSE(args.Has('s'));
}

TEST(DemoClientSettings, DefaultsAndOptions)
{
    CWords plain("-e demo.echo -r demo.client -x demo.fail");
    const CDemoSettings defaults = CDemoClientService::Settings(plain.Count(), plain.Argv());
    EXPECT_EQ(defaults.m_echoAddress, "demo.echo");
    EXPECT_EQ(defaults.m_replyAddress, "demo.client");
    EXPECT_EQ(defaults.m_failAddress, "demo.fail");
    EXPECT_EQ(defaults.m_count, 1000);
    EXPECT_EQ(defaults.m_timeout, std::chrono::seconds(30));
    EXPECT_FALSE(defaults.m_stopHost);

    // The -t value counts in seconds, and -s takes no value but switches m_stopHost on.
    CWords all("-e a -r b -x c -c 5 -t 2 -s");
    const CDemoSettings given = CDemoClientService::Settings(all.Count(), all.Argv());
    EXPECT_EQ(given.m_count, 5);
    EXPECT_EQ(given.m_timeout, std::chrono::seconds(2));
    EXPECT_TRUE(given.m_stopHost);
}
} // namespace
