// Two service objects in one process, as two directives of one host: each
// must account for its own arrivals, whatever the other receives.
//
// The process's reactor is replaced by one whose notification queue counts,
// per handler, the notifications posted and not yet dispatched; that is why
// these tests have an executable of their own.
#include "CBusPeer.h"
#include "CModuleHost.h"
#include "CMutex.h"
#include "CReactorBlocker.h"
#include "CTestComponent.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Notifications of the write mask (the services' own) outstanding per
// handler, and the most that ever were.
class CCountingNotify : public ACE_Select_Reactor_Notify
{
public:
    int notify(ACE_Event_Handler* handler, ACE_Reactor_Mask mask, ACE_Time_Value* timeout) override
    {
        const bool counted = handler != nullptr && mask == ACE_Event_Handler::WRITE_MASK;
        if (counted)
            Change(handler, 1); // before the post: the reactor may dispatch it at once
        const int result = ACE_Select_Reactor_Notify::notify(handler, mask, timeout);
        if (counted && result == -1)
            Change(handler, -1);
        return result;
    }

    int dispatch_notify(ACE_Notification_Buffer& buffer) override
    {
        if (buffer.eh_ != nullptr && buffer.mask_ == ACE_Event_Handler::WRITE_MASK)
            Change(buffer.eh_, -1);
        return ACE_Select_Reactor_Notify::dispatch_notify(buffer);
    }

    int purge_pending_notifications(ACE_Event_Handler* handler, ACE_Reactor_Mask mask) override
    {
        const int purged = ACE_Select_Reactor_Notify::purge_pending_notifications(handler, mask);
        if (purged > 0 && handler != nullptr && (mask & ACE_Event_Handler::WRITE_MASK) != 0)
            Change(handler, -purged);
        return purged;
    }

    void ResetMost()
    {
        CLockGuard lock(m_mutex);
        m_most.clear();
    }

    // The most outstanding for any one handler since ResetMost.
    long Most() const
    {
        CLockGuard lock(m_mutex);
        long most = 0;
        for (const auto& entry : m_most)
            most = std::max(most, entry.second);
        return most;
    }

    // Waits until `done(total outstanding)` holds; false when not within the bound.
    template <class Done>
    bool WaitFor(Done done, std::chrono::milliseconds bound = std::chrono::seconds(5)) const
    {
        CUniqueLock lock(m_mutex);
        return lock.WaitFor(m_changed, bound, [&]() REQUIRES(m_mutex) {
            long total = 0;
            for (const auto& entry : m_outstanding)
                total += entry.second;
            return done(total);
        });
    }

private:
    void Change(ACE_Event_Handler* handler, long by)
    {
        CLockGuard lock(m_mutex);
        long& outstanding = m_outstanding[handler];
        outstanding += by;
        m_most[handler] = std::max(m_most[handler], outstanding);
        m_changed.notify_all();
    }

    mutable CMutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<ACE_Event_Handler*, long> m_outstanding GUARDED_BY(m_mutex);
    std::map<ACE_Event_Handler*, long> m_most GUARDED_BY(m_mutex);
};

// Installed once, before the first host runs the reactor, and kept: the
// reactor singleton is the process's.
CCountingNotify& CountingReactor()
{
    static CCountingNotify* s_notify = [] {
        auto* notify = new CCountingNotify;
        auto* implementation = new ACE_Select_Reactor(nullptr, nullptr, 0, notify);
        ACE_Reactor::instance(new ACE_Reactor(implementation, true), true);
        return notify;
    }();
    return *s_notify;
}

class TwoServicesTest : public ::testing::Test
{
protected:
    TwoServicesTest() : m_notify(CountingReactor()) {}

    void SetUp() override
    {
        m_firstAddress = CModuleHost::Fresh("two.first");
        m_secondAddress = CModuleHost::Fresh("two.second");
        ASSERT_EQ(m_first.Load(CModuleHost::ConfigXml("", CModuleHost::Subject(m_firstAddress))), 0);
        ASSERT_EQ(m_second.Load(CModuleHost::ConfigXml("", CModuleHost::Subject(m_secondAddress))), 0);
        m_component.Listen(m_firstAddress);
        m_component.Listen(m_secondAddress);
    }

    std::size_t Count(const std::string& key, const std::string& prefix) const
    {
        std::size_t count = 0;
        for (const CTestComponent::CReceived& received : m_component.Received())
            if (received.m_key == key && received.m_message.GetContents().rfind(prefix, 0) == 0)
                ++count;
        return count;
    }

    CCountingNotify& m_notify;
    // Declared before the hosts: the services must be gone before the
    // handlers they dispatch to.
    CTestComponent m_component;
    CModuleHost m_first;
    CModuleHost m_second {false}; // one event loop for both, as in a host
    std::string m_firstAddress;
    std::string m_secondAddress;
};
} // namespace

TEST_F(TwoServicesTest, ArrivalsPiledUpForBothAreAllDispatchedWithAtMostTwoNotificationsEach)
{
    struct CCase
    {
        int m_first;
        int m_second;
    };
    const CCase cases[] = {{1, 1}, {2, 1}, {30, 1}, {0, 30}};
    CBusPeer peer;
    std::size_t expectedTotal = 0;
    for (const CCase& c : cases)
    {
        const std::string prefix = "case " + std::to_string(c.m_first) + "/" + std::to_string(c.m_second) + " ";
        SCOPED_TRACE(prefix);
        ASSERT_TRUE(m_notify.WaitFor([](long total) { return total == 0; })) << "the case before left notifications queued";
        m_notify.ResetMost();
        {
            CReactorBlocker blocker;
            ASSERT_TRUE(blocker.Block()) << "the reactor thread could not be held";
            for (int i = 0; i < c.m_first; ++i)
                peer.Send(m_firstAddress, prefix + std::to_string(i));
            for (int i = 0; i < c.m_second; ++i)
                peer.Send(m_secondAddress, prefix + std::to_string(i));
            // Each object with arrivals has posted its own notifications,
            // two at most, whatever the other one has outstanding.
            const long expectedPosts = std::min(c.m_first, 2) + std::min(c.m_second, 2);
            EXPECT_TRUE(m_notify.WaitFor([expectedPosts](long total) { return total == expectedPosts; }))
                << "an object with arrivals posted no notification of its own while the reactor was held";
            blocker.Release();
        }
        expectedTotal += static_cast<std::size_t>(c.m_first + c.m_second);
        EXPECT_TRUE(m_component.WaitForMessages(expectedTotal, std::chrono::seconds(5)))
            << "messages are stranded until a later arrival";
        EXPECT_EQ(Count(m_firstAddress, prefix), static_cast<std::size_t>(c.m_first));
        EXPECT_EQ(Count(m_secondAddress, prefix), static_cast<std::size_t>(c.m_second));
        EXPECT_LE(m_notify.Most(), 2) << "more than two notifications of one object were outstanding";
        // Whatever a stranded case left behind must not leak into the next.
        expectedTotal = m_component.Received().size();
    }
}
