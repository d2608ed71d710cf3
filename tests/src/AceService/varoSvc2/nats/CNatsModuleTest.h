#ifndef TESTS_VAROSVC2_NATS_CNATSMODULETEST_H
#define TESTS_VAROSVC2_NATS_CNATSMODULETEST_H

#include "CNatsServer.h"
#include "src/AceService/varoSvc2/c/CModuleTest.h"

#include <memory>

// A hosted service whose client, and a peer client, are on a nats-server
// that the suite starts once. The server outlives every test's service, so
// fini always finds the bus up; fresh addresses keep the tests apart.
class CNatsModuleTest : public CModuleTest
{
protected:
    CNatsModuleTest();

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    static const CNatsServer& Server();

    CBusPeer m_peer;

private:
    static std::unique_ptr<CNatsServer> s_server;
};

#endif
