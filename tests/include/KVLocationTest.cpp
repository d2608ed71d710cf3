/*
 * Checks how a location text is put together from a file path, a scope and a line number, first
 * with MakeLocation on given strings and then with the KV_LOCATION macro used from several
 * threads.
 */
#include "KVLocation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct CLocationCase
{
    const char* m_what;
    // A std::string, so each case owns its copy and does not depend on the memory c_str() points
    // to.
    std::string m_name;
    std::string m_expected;
};

TEST(KVLocation, ComposesBaseNameScopeAndLine)
{
    // Everything up to and including the last backslash goes, and the line number is appended.
    // Forward slashes do not count as separators, so a path with "src/c/" after its last backslash
    // keeps that part.
    const CLocationCase cases[] = {
        {"one-digit line", kvloc::MakeLocation("C:\\src\\varoSvc.cpp::varoSvc::init():", 7).c_str(),
         "varoSvc.cpp::varoSvc::init():7"},
        {"five-digit line", kvloc::MakeLocation("C:\\src\\varoSvc.cpp::varoSvc::init():", 65535).c_str(),
         "varoSvc.cpp::varoSvc::init():65535"},
        {"no backslash keeps the whole path", kvloc::MakeLocation("src/a/varoSvc.cpp::X::f():", 12).c_str(),
         "src/a/varoSvc.cpp::X::f():12"},
        {"forward slash after the last backslash stays",
         kvloc::MakeLocation("C:\\build\\src/c/varoSvc.cpp::X::f():", 3).c_str(), "src/c/varoSvc.cpp::X::f():3"},
        {"scope without parentheses", kvloc::MakeLocation("a.cpp::varoSvc::RegisterImpl:", 40).c_str(),
         "a.cpp::varoSvc::RegisterImpl:40"},
        {"round decimal line", kvloc::MakeLocation("a.cpp::s:", 100).c_str(), "a.cpp::s:100"},
        {"trailing backslash leaves only the rest", kvloc::MakeLocation("dir\\::s:", 1).c_str(), "::s:1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.m_name, c.m_expected) << c.m_what;
}

// The two functions must stay on different lines: the line number is all that tells their names
// apart.
const char* FirstSite() { return KV_LOCATION("Test::method()"); }
const char* SecondSite() { return KV_LOCATION("Test::method()"); }

TEST(KVLocation, MacroNamesItsOwnSiteOnEveryThread)
{
    // Two sites of one method used at once from many threads: each name must
    // show its own line, always.
    const std::string first = FirstSite();
    const std::string second = SecondSite();
    ASSERT_NE(first, second);
    EXPECT_NE(first.find("KVLocationTest.cpp::Test::method():"), std::string::npos) << first;
    // The threads only count mismatches, and the check waits for the joins. There are 8 threads of
    // 20000 rounds, each comparing the text of both sites by content.
    std::atomic<int> wrong {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i)
                if (first != FirstSite() || second != SecondSite())
                    ++wrong;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
} // namespace
