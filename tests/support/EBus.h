#ifndef TESTS_SUPPORT_EBUS_H
#define TESTS_SUPPORT_EBUS_H

#include <gtest/gtest.h>

#include <string>

// The buses a contract suite runs every case on.
enum class EBus
{
    Embedded,
    Nats
};

inline std::string BusName(const ::testing::TestParamInfo<EBus>& info)
{
    return info.param == EBus::Embedded ? "Embedded" : "Nats";
}

// Instantiates a suite parameterised by EBus for every bus.
#define VARO_ON_EVERY_BUS(suite) \
    INSTANTIATE_TEST_SUITE_P(Buses, suite, ::testing::Values(EBus::Embedded, EBus::Nats), BusName)

#endif
