#ifndef TESTS_VAROSVC2_BUS_CBRIDGETEST_H
#define TESTS_VAROSVC2_BUS_CBRIDGETEST_H

#include "CNatsServer.h"
#include "src/AceService/varoSvc2/c/CModuleTest.h"
#include "support/EBus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// A hosted service and a peer client on the bus of the test's parameter.
// NATS cases share a nats-server that the suite starts on first use; the
// server outlives every test's service, so fini always finds the bus up.
// Fresh addresses keep the tests apart on either bus.
class CBridgeTest : public CModuleTest, public ::testing::WithParamInterface<EBus>
{
protected:
    CBridgeTest();

    static void TearDownTestSuite();
    // "inproc:" or the suite's server.
    static std::string BusUrl(EBus bus);
    std::string BusUrl() const { return BusUrl(GetParam()); }

    CBusPeer m_peer;

private:
    static std::unique_ptr<CNatsServer> s_server;
};

#endif
