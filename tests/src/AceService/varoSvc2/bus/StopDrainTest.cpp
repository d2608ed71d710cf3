// How the bridge stops, as its host stops it: it leaves the bus, the
// reactor thread dispatches what it had taken until it is drained or the
// drain's time is up, the host suspends it, and fini counts the rest.
// Whatever the bus handed the service is either dispatched or counted as
// dropped at the stop, on its registration.
#include "CBridgeTest.h"
#include "CThreadState.h"

#include "IStopDrain.h"

#include <ace/Service_Object.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>

namespace
{
using namespace std::chrono_literals;

class StopDrainTest : public CBridgeTest
{
protected:
    // The count at the front of the service's level 1 lines that hold
    // `fragment`, summed.
    std::uint64_t Counted(const std::string& fragment) const
    {
        std::uint64_t sum = 0;
        for (const CTraceRecord& record : m_trace.Find(fragment, 1))
            sum += std::stoull(record.m_text);
        return sum;
    }
};

struct CStopCase
{
    const char* m_label;
    bool m_drain;             // the host drains before it suspends; else suspended from the start, fini alone
    bool m_outOfTime;         // the first handler holds the reactor thread until the drain's time is up
    // VARO_ARRIVAL_MAX_MSGS on NATS: a low one leaves the rest with the
    // library. The embedded bus has nothing beyond the queue (it would
    // refuse at the send what a low bound cannot take), so it keeps the
    // default.
    const char* m_queueBound;
};

const CStopCase s_stops[] = {
    {"drained in time", true, false, "65536"},
    {"out of time", true, true, "65536"},
    {"out of time, the library holding most", true, true, "10"},
    {"not drained: fini alone", false, false, "10"},
};
} // namespace

VARO_ON_EVERY_BUS(StopDrainTest);

TEST_P(StopDrainTest, EveryArrivalTakenIsDispatchedOrCountedAsDroppedAtTheStop)
{
    constexpr std::uint64_t s_sent = 200;
    for (const CStopCase& c : s_stops)
    {
        SCOPED_TRACE(c.m_label);
        std::string address;
        {
            // The client takes its bound when the service makes it, in init.
            CScopedEnv bound("VARO_ARRIVAL_MAX_MSGS", GetParam() == EBus::Nats ? c.m_queueBound : "65536");
            LoadOneAddress("drain", address);
        }
        CTestComponent component;
        component.Listen(address);
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> holding {false};
        if (c.m_outOfTime)
            component.SetReaction(address, [&holding, released](CNXMessage&) {
                holding = true;
                released.wait();
                return 0;
            });
        if (!c.m_drain)
        {
            ASSERT_EQ(m_host.Object()->suspend(), 0);
        }

        for (std::uint64_t n = 0; n < s_sent; ++n)
            m_peer.Send(address, std::to_string(n));
        // On NATS the server has passed every one to the service's
        // connection once the peer's sends are confirmed: all are taken.
        m_peer.Client().Flush();

        if (c.m_drain)
        {
            auto* const drain = dynamic_cast<IStopDrain*>(m_host.Object());
            ASSERT_NE(drain, nullptr) << "the service cannot be drained";
            if (c.m_outOfTime)
            {
                ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
            }
            drain->BeginDrain(std::chrono::steady_clock::now() + 10s);
            if (!c.m_outOfTime)
            {
                EXPECT_TRUE(WaitUntil([&] { return drain->Drained(); }));
                EXPECT_TRUE(component.WaitForMessages(s_sent));
            }
            // The drain's time is up, or it is done: the host suspends.
            ASSERT_EQ(m_host.Object()->suspend(), 0);
        }
        release.set_value();
        m_host.Remove();

        const std::uint64_t dispatched = component.Received().size();
        const std::uint64_t dropped =
            Counted("arrival(s) of \"" + address + "\" not dispatched: dropped at the stop");
        EXPECT_EQ(dispatched + dropped, s_sent)
            << dispatched << " dispatched, " << dropped << " counted as dropped at the stop";
        EXPECT_EQ(Counted(" arrival(s) not dispatched: dropped at the stop"), dropped)
            << "the total line differs from the registration's";
        if (c.m_drain && !c.m_outOfTime)
        {
            EXPECT_EQ(dispatched, s_sent);
        }
        else
        {
            EXPECT_GT(dropped, 0U);
        }
        m_trace.Clear();
    }
}
