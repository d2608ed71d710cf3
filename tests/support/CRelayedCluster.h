#ifndef TESTS_SUPPORT_CRELAYEDCLUSTER_H
#define TESTS_SUPPORT_CRELAYEDCLUSTER_H

#include "CNatsServer.h"
#include "CTcpRelay.h"

// Two nats-servers of one cluster whose route runs through a relay, which
// a test stalls to part them and mends to heal them. Server b reaches
// a's route port only through the relay, and each advertises a route
// address where nothing listens: once they met they would otherwise route
// to each other directly, past the relay.
class CRelayedCluster
{
public:
    CRelayedCluster();
    CRelayedCluster(const CRelayedCluster&) = delete;
    CRelayedCluster& operator=(const CRelayedCluster&) = delete;

    CTcpRelay& Route() { return m_route; }
    CNatsServer& A() { return m_a; }
    CNatsServer& B() { return m_b; }

private:
    const int m_routeA;
    const int m_relayPort;
    CTcpRelay m_route;
    CNatsServer m_a;
    CNatsServer m_b;
};

#endif
