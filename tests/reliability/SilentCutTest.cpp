// A host and its nats-server in two network namespaces, the link between
// them cut by a drop that sends nothing back: the host finds the dead link
// by its pings, traces it as such, and serves again soon after the link is
// back; both ways and one way (only what the host sends dropped, so that it
// still hears the server for a while); and a stop during a cut ends in
// time. Runs only as root.
#include "CHostRun.h"
#include "CNetnsLink.h"
#include "CThreadState.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const s_lost = "found dead by unanswered pings";

std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

struct CCut
{
    const char* m_name;
    bool m_bothWays;
};

TEST(SilentCutTest, TheHostFindsTheDeadLinkAndServesAgainOnceItIsBack)
{
    const std::string unavailable = CNetnsLink::Unavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << "skipped: " << unavailable;

    // Short pings keep the run short: the link is found dead within
    // 250 ms x (2 + 1).
    const int pingMs = 250;
    const int pingsOut = 2;
    const auto bound = std::chrono::milliseconds(pingMs * (pingsOut + 1));
    CNetnsLink link;
    CNetnsServer server(link);
    CHostOptions options;
    options.m_busUrl = CNetnsLink::ServerUrl();
    options.m_launcher = link.InHost();
    options.m_subjects = {{"cut.echo", "SUBSCRIBED"}};
    options.m_components = {CHostOptions::Echo("cut.echo")};
    options.m_settings = {"VARO_BUS_PING_INTERVAL_MS=" + std::to_string(pingMs),
                       "VARO_BUS_MAX_PINGS_OUT=" + std::to_string(pingsOut)};
    CHostRun host("silent-cut", options);
    CNetnsRequester requester(link, "cut.echo", 200ms);
    ASSERT_NE(requester.AnsweredAfter(Clock::now(), 10s), Clock::time_point()) << host.Trace();

    for (const CCut& c : {CCut {"both ways", true}, CCut {"only what the host sends", false}})
    {
        SCOPED_TRACE(c.m_name);
        const std::size_t lostBefore = Occurrences(host.Trace(), s_lost);
        const std::size_t backBefore = Occurrences(host.Trace(), "reconnected to the bus");
        link.Cut(c.m_bothWays);
        const Clock::time_point cut = Clock::now();
        // Without pings of its own the host hears of the cut only from TCP,
        // minutes later: well past this wait.
        Clock::time_point noticed;
        if (WaitUntil([&] { return Occurrences(host.Trace(), s_lost) > lostBefore; },
                      std::chrono::duration_cast<std::chrono::milliseconds>(bound + 5s), 10ms))
            noticed = Clock::now();
        link.Restore();
        const Clock::time_point restored = Clock::now();
        ASSERT_NE(noticed, Clock::time_point()) << "the host traced no lost link " << Seconds(restored - cut)
                                                << " s into the cut; trace:\n"
                                                << host.Trace();
        // A reconnect attempt under way at the restore may wait out its
        // connect timeout (2 s) first.
        const Clock::time_point serving = requester.AnsweredAfter(restored, 15s);
        ASSERT_NE(serving, Clock::time_point()) << "no answer after the link came back; trace:\n" << host.Trace();
        // The library's reconnect callback writes its line on a thread of
        // its own, which may come after the first answer.
        EXPECT_TRUE(WaitUntil([&] { return Occurrences(host.Trace(), "reconnected to the bus") > backBefore; }, 5s,
                              10ms))
            << host.Trace();
        std::cout << "[ figures  ] cut " << c.m_name << ": traced as lost after " << Seconds(noticed - cut)
                  << " s (bound " << Seconds(bound) << " s), answering " << Seconds(serving - restored)
                  << " s after the restore\n";
    }
    // A stop while the link is cut and not yet found dead: the flush of
    // the close gets no answer and must not hold the stop past its
    // deadline.
    EXPECT_TRUE(host.Running()) << host.Err();
    link.Cut(true);
    const CHostEnd end = host.Stop(SIGTERM, 20s);
    EXPECT_EQ(end.m_code, 0) << end.Text() << "\n" << host.Err();
    EXPECT_LT(end.m_seconds, options.m_stopTimeout) << end.Text();
}
} // namespace
