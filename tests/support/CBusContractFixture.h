#ifndef TESTS_SUPPORT_CBUSCONTRACTFIXTURE_H
#define TESTS_SUPPORT_CBUSCONTRACTFIXTURE_H

#include "CNatsServer.h"
#include "support/EBus.h"

#include "messaging/CVARO.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

// What a suite of cases run on every bus starts from: on the NATS runs a
// nats-server of the case's own, clients of the bus under test, and names
// that no other case of the process used, since the embedded bus (with its
// streams) is shared by every test of the process.
class CBusContractFixture : public ::testing::TestWithParam<EBus>
{
protected:
    // `namePrefix` starts every name of Fresh; with `jetStream` the NATS
    // runs' server keeps streams.
    explicit CBusContractFixture(std::string namePrefix, bool jetStream = false) : m_namePrefix(std::move(namePrefix))
    {
        if (GetParam() == EBus::Nats)
            m_server = std::make_unique<CNatsServer>(std::string(), jetStream);
    }

    std::unique_ptr<CVARO> Client() const
    {
        return std::make_unique<CVARO>(m_server ? m_server->Url() : std::string("inproc:"));
    }

    // "<prefix><n>.<name>", with an n that no earlier call gave.
    std::string Fresh(const std::string& name) const
    {
        static std::atomic<unsigned> s_counter {0};
        return m_namePrefix + std::to_string(++s_counter) + "." + name;
    }

    std::unique_ptr<CNatsServer> m_server;

private:
    std::string m_namePrefix;
};

#endif
