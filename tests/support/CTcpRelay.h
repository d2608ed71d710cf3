#ifndef TESTS_SUPPORT_CTCPRELAY_H
#define TESTS_SUPPORT_CTCPRELAY_H

#include <atomic>
#include <thread>

// Forwards connections to a loopback port on to another, in both
// directions, on a thread of its own: a link between two servers of a
// cluster that a test can cut (every connection closed, new ones refused)
// and mend again.
class CTcpRelay
{
public:
    // Listens on `listenPort` (SO_REUSEADDR) and forwards to `targetPort`.
    CTcpRelay(int listenPort, int targetPort);
    ~CTcpRelay();
    CTcpRelay(const CTcpRelay&) = delete;
    CTcpRelay& operator=(const CTcpRelay&) = delete;

    // While cut, the relay closes what it forwards and every new connection.
    void Cut() { m_cut = true; }
    // While stalled, it forwards nothing and closes nothing, as a link that
    // drops every packet: neither end hears of it but by a timeout.
    void Stall() { m_stalled = true; }
    void Mend()
    {
        m_cut = false;
        m_stalled = false;
    }

private:
    void Run();

    int m_listener = -1;
    const int m_targetPort;
    std::atomic<bool> m_cut {false};
    std::atomic<bool> m_stalled {false};
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

#endif
