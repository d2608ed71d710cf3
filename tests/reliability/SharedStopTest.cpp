// Two hosts serve one SHARED address on a nats-server; one of them gets
// SIGTERM while a client sends requests one after the other: the stopping
// host leaves the bus first and answers what it had taken, the server
// sends the rest to the other host, and no request goes unanswered.
// VARO_RELIABILITY_SHARED_STOPS sets how many stops (default 3).
#include "CHostRun.h"
#include "CNatsSoakDriver.h"
#include "CThreadState.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;

int Setting(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}
} // namespace

// With two bridges in one host, each serving one of the addresses, the
// host drains both before it ends the event loop.
TEST(SharedStopTest, AStoppingHostOfASharedAddressLosesNoRequest)
{
    struct CCase
    {
        const char* m_label;
        bool m_twoBridges;
    };
    const CCase cases[] = {{"one bridge", false}, {"two bridges in each host", true}};
    const int stops = Setting("VARO_RELIABILITY_SHARED_STOPS", 3);
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        const std::vector<std::string> addresses = {"ss.echo", "ss.second"};
        CNatsServer server;
        CHostOptions options;
        options.m_busUrl = server.Url();
        options.m_subjects = {{addresses[0], "SHARED"}};
        options.m_components = {CHostOptions::Echo(addresses[0])};
        if (c.m_twoBridges)
            options.m_moreBridges = {{{addresses[1], "SHARED"}}};
        else
            options.m_subjects.push_back({addresses[1], "SHARED"});
        options.m_components.push_back(CHostOptions::Echo(addresses[1], "varoEcho_2"));
        options.m_stopTimeout = 5;
        CNatsSoakDriver driver(server.Url(), "shared stop driver", CSoakSettings());
        CHostRun stayer("stayer", options);

        for (int stop = 0; stop < stops; ++stop)
        {
            SCOPED_TRACE("stop " + std::to_string(stop + 1));
            CHostRun leaver("leaver" + std::to_string(stop), options);
            std::atomic<bool> finish {false};
            std::atomic<int> answered {0};
            std::atomic<int> lost {0};
            std::string firstLost;
            std::thread requests([&] {
                for (int n = 0; !finish; ++n)
                {
                    const std::string contents = "r" + std::to_string(stop) + "." + std::to_string(n);
                    if (driver.Request(addresses[n % 2], contents, 500ms) == contents)
                        ++answered;
                    else if (lost++ == 0)
                        firstLost = addresses[n % 2] + " " + contents;
                }
            });
            // Both hosts answer before the stop: a SHARED address spreads
            // the requests over its members.
            EXPECT_TRUE(WaitUntil([&] { return answered.load() >= 100; }));
            const CHostEnd end = leaver.Stop(SIGTERM, 20s);
            const int atStop = answered.load();
            EXPECT_TRUE(WaitUntil([&] { return answered.load() >= atStop + 100; }));
            finish = true;
            requests.join();
            EXPECT_EQ(end.m_code, 0) << end.Text() << "\nstderr: " << leaver.Err();
            EXPECT_EQ(lost.load(), 0) << "first unanswered: " << firstLost << "; the stopping host traced:\n"
                                      << leaver.Trace();
        }
    }
}
