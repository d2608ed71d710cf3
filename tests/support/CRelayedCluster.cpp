/*
 * Writes the configurations that send a cluster's route through a relay.
 */
#include "CRelayedCluster.h"

#include <string>

namespace
{
// The brace stays open so that the caller can add routes before closing it.
std::string Cluster(int routePort)
{
    return "cluster { name: relayed, host: 127.0.0.1, port: " + std::to_string(routePort) +
           ", advertise: \"127.0.0.1:" + std::to_string(CNatsServer::FreePort()) + "\"";
}
} // namespace

// The ports come first, since the relay and both configurations are built from them.
CRelayedCluster::CRelayedCluster()
    : m_routeA(CNatsServer::FreePort()), m_relayPort(CNatsServer::FreePort()), m_route(m_relayPort, m_routeA),
      m_a(Cluster(m_routeA) + " }"),
      m_b(Cluster(CNatsServer::FreePort()) + ", routes: [\"nats-route://127.0.0.1:" + std::to_string(m_relayPort) +
          "\"] }")
{
}
