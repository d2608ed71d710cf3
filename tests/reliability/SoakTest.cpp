// A short soak on each bus: nothing lost that the host did not count as
// dropped, nothing duplicated or corrupted, and a clean stop. scripts/soak
// runs the same with ten million messages.
#include "CSoakRun.h"

#include <gtest/gtest.h>

#include <iostream>

namespace
{
class SoakTest : public ::testing::TestWithParam<CSoakRun::EBus>
{
};

TEST_P(SoakTest, EveryMessageArrivesOnceAndIntact)
{
    const CSoakRun run = CSoakRun::Run(GetParam(), 50000);
    std::cout << run.Text();
    EXPECT_EQ(run.Faults(), "");
    EXPECT_EQ(run.m_requests.m_sent, 50000u);
    EXPECT_EQ(run.m_flood.m_sent, 50000u);
}

INSTANTIATE_TEST_SUITE_P(Buses, SoakTest, ::testing::Values(CSoakRun::NATS, CSoakRun::EMBEDDED),
                         [](const ::testing::TestParamInfo<CSoakRun::EBus>& param) {
                             return std::string(CSoakRun::BusName(param.param)) == "NATS" ? "Nats" : "Embedded";
                         });
} // namespace
