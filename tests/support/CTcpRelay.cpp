/*
 * A single thread polls the listener and both sockets of each forwarded pair, and copies what one
 * side sends to the other. Tests steer it through atomic flags that the loop reads at the top of a
 * pass, so a change takes effect on a later pass and not at once. The list of pairs is local to
 * that thread and needs no lock. When either side ends or fails, both sockets of the pair are
 * closed.
 */
#include "CTcpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace
{
sockaddr_in Loopback(int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
} // namespace

CTcpRelay::CTcpRelay(int listenPort, int targetPort) : m_targetPort(targetPort)
{
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = Loopback(listenPort);
    if (bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(m_listener, 8) != 0)
    {
        // Read before close, which may overwrite errno.
        const std::string reason = std::strerror(errno);
        close(m_listener);
        throw std::runtime_error("the relay cannot listen on 127.0.0.1:" + std::to_string(listenPort) + ": " + reason);
    }
    // Started last, so that a constructor that throws leaves no running thread behind.
    m_thread = std::thread([this] { Run(); });
}

CTcpRelay::~CTcpRelay()
{
    // The order matters: the loop must see the flag and end before the listener it polls is
    // closed.
    m_stop = true;
    m_thread.join();
    close(m_listener);
}

void CTcpRelay::Run()
{
    std::vector<std::pair<int, int>> pairs; // accepted, forwarded
    const auto closeAll = [&pairs] {
        for (const auto& pair : pairs)
        {
            close(pair.first);
            close(pair.second);
        }
        pairs.clear();
    };
    char buffer[65536];
    while (!m_stop)
    {
        // Tested before the stall, so a cut also closes the pairs of a stalled relay. The listener
        // stays open, which keeps the port for Mend.
        if (m_cut)
            closeAll();
        if (m_stalled)
        {
            poll(nullptr, 0, 10);
            continue;
        }
        std::vector<pollfd> polled {{m_listener, POLLIN, 0}};
        for (const auto& pair : pairs)
        {
            polled.push_back({pair.first, POLLIN, 0});
            polled.push_back({pair.second, POLLIN, 0});
        }
        // The timeout bounds how long an idle relay takes to notice a changed flag: about 50 ms.
        if (poll(polled.data(), polled.size(), 50) <= 0)
            continue;
        const std::size_t polledPairs = pairs.size(); // a pair accepted now is polled next time
        if (polled[0].revents & POLLIN)
        {
            const int accepted = accept(m_listener, nullptr, nullptr);
            if (accepted >= 0 && m_cut)
                close(accepted);
            else if (accepted >= 0)
            {
                const int forwarded = socket(AF_INET, SOCK_STREAM, 0);
                const sockaddr_in target = Loopback(m_targetPort);
                if (connect(forwarded, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
                    pairs.emplace_back(accepted, forwarded);
                else
                {
                    close(accepted);
                    close(forwarded);
                }
            }
        }
        std::vector<std::size_t> broken;
        for (std::size_t i = 0; i < polledPairs; ++i)
            for (int side = 0; side < 2; ++side)
            {
                // Entry 0 is the listener and pair i takes entries 1 + 2i and 2 + 2i, so pair 1 is
                // found at 3 and 4.
                const pollfd& entry = polled[1 + 2 * i + side];
                if (entry.fd < 0 || !(entry.revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const int from = side == 0 ? pairs[i].first : pairs[i].second;
                const int to = side == 0 ? pairs[i].second : pairs[i].first;
                // A hang-up is read as well: data still queued is passed on first, and the pair
                // counts as broken once read returns 0 or fails.
                const ssize_t got = read(from, buffer, sizeof buffer);
                bool ok = got > 0;
                for (ssize_t sent = 0; ok && sent < got;)
                {
                    const ssize_t wrote = write(to, buffer + sent, static_cast<std::size_t>(got - sent));
                    ok = wrote > 0;
                    sent += ok ? wrote : 0;
                }
                // Both sides of a pair can fail in one pass. Pairs are visited in rising order, so
                // looking at the last entry is enough to keep an index from being listed, and its
                // sockets closed, twice.
                if (!ok && (broken.empty() || broken.back() != i))
                    broken.push_back(i);
            }
        // Erased from the highest index down, since an erase shifts the later pairs: with 0 and 2
        // broken, removing 0 first would make 2 point at another pair.
        for (auto it = broken.rbegin(); it != broken.rend(); ++it)
        {
            close(pairs[*it].first);
            close(pairs[*it].second);
            pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(*it));
        }
    }
    closeAll();
}
