// Two varo-host processes configured alike, with one UNIQUE subject that
// says Standby="true": both start, one serves, and when it is stopped
// (SIGTERM) or killed (SIGKILL) the other takes the address over.
// tests/reliability/varoStandbyFigures.cpp measures how fast.
#include "CHostRun.h"
#include "CNatsSoakDriver.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const s_address = "sb.echo";

CHostSpec Spec(const CNatsServer& server)
{
    CHostSpec spec;
    spec.m_busUrl = server.Url();
    spec.m_subjects = {{s_address, "UNIQUE"}};
    spec.m_standby = {s_address};
    spec.m_components = {CHostSpec::Echo(s_address)};
    spec.m_settings = {"VARO_BUS_PING_INTERVAL_MS=400"};
    spec.m_stopTimeout = 2;
    return spec;
}

// An echo within `wait`, asked again and again.
bool Answered(CNatsSoakDriver& driver, std::chrono::milliseconds wait)
{
    const Clock::time_point deadline = Clock::now() + wait;
    while (Clock::now() < deadline)
        if (driver.Request(s_address, "probe", 50ms) == "probe")
            return true;
    return false;
}
} // namespace

TEST(StandbyTest, TheStandbyHostServesOnceTheHolderIsStoppedOrKilled)
{
    for (const int signal : {SIGTERM, SIGKILL})
    {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        CNatsServer server;
        CHostRun holder("standby-holder", Spec(server));
        CNatsSoakDriver driver(server.Url(), "standby driver", CSoakSettings {});
        ASSERT_TRUE(Answered(driver, 10s)) << holder.Err();
        CHostRun standby("standby-standby", Spec(server));
        EXPECT_TRUE(standby.Running()) << "a host that stands by starts: " << standby.Err();

        holder.Stop(signal, 10s);
        ASSERT_TRUE(Answered(driver, 10s)) << "nobody serves the address after the holder went\n" << standby.Trace();
        EXPECT_NE(standby.Trace().find("took over the UNIQUE address \"" + std::string(s_address) + "\""),
                  std::string::npos)
            << standby.Trace();
        EXPECT_TRUE(standby.Running());
    }
}
