/*
 * Starts and stops the suite's shared server, and hands its URL to the peer and the host in the
 * constructor, before any SetUp loads a service.
 */
#include "CNatsModuleTest.h"

#include <stdexcept>

std::unique_ptr<CNatsServer> CNatsModuleTest::s_server;

CNatsModuleTest::CNatsModuleTest() : m_peer(Server().Url())
{
    m_host.SetBusUrl(Server().Url());
}

void CNatsModuleTest::SetUpTestSuite()
{
    s_server = std::make_unique<CNatsServer>();
}

void CNatsModuleTest::TearDownTestSuite()
{
    s_server.reset();
}

const CNatsServer& CNatsModuleTest::Server()
{
    if (!s_server)
        throw std::logic_error("CNatsModuleTest: no nats-server; SetUpTestSuite has not run for this suite");
    return *s_server;
}
