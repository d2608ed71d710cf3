/*
 * Puts service and peer on the same bus, starting a NATS server only when needed.
 */
#include "CBridgeTest.h"

std::unique_ptr<CNatsServer> CBridgeTest::s_server;

CBridgeTest::CBridgeTest() : m_peer(BusUrl(GetParam()))
{
    m_host.SetBusUrl(BusUrl());
}

// Leaves the pointer null, so a later suite starts its own server.
void CBridgeTest::TearDownTestSuite() { s_server.reset(); }

std::string CBridgeTest::BusUrl(EBus bus)
{
    if (bus == EBus::Embedded)
        return "inproc:";
    if (!s_server)
        s_server = std::make_unique<CNatsServer>();
    return s_server->Url();
}
