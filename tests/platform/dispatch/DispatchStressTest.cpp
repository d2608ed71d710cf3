/*
 * Sets dispatching, registering and purging threads loose on one dispatcher name and counts each
 * time a handler finds its owner dead. A purger marks an owner alive, registers handlers for it,
 * waits a while for one to run, purges the owner and then marks it dead. The handlers test that
 * flag on entry and on exit, and in between may add, remove or dispatch, so the registry also
 * changes from inside running invocations. The verdict is read after all threads have joined.
 */
#include "dispatch/DispatchSvc.h"

#include "messaging/CNXMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
using MsgSvc = DispatchSvcTypenames<KVString, int, CNXMessage&>;

const KVString s_dispatcher = "DispatchStress";
constexpr int s_keyCount = 12;

struct COwnerState
{
    std::atomic<bool> m_alive {false};
    std::atomic<int> m_runs {0};
};

std::atomic<int> s_violations {0};

KVString RandomKey(std::minstd_rand& random)
{
    return "key" + std::to_string(random() % s_keyCount);
}

std::minstd_rand& ThreadRandom()
{
    // Seeded from the thread id, so each thread draws its own sequence and the unsynchronised
    // generator is not shared. Loops and handlers on one thread use the same one.
    thread_local std::minstd_rand s_random(static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
    return s_random;
}

// Checks that its owner is alive whenever it runs, and now and then changes
// the registrations or dispatches again from inside the handler.
class CStressHandler : public IFuncRA<int, CNXMessage&>
{
public:
    CStressHandler(COwnerState& owner, COwnerState& churnOwner) : m_owner(owner), m_churnOwner(churnOwner) {}

    int Invoke(CNXMessage& message) override
    {
        if (!m_owner.m_alive.load())
            ++s_violations;
        ++m_owner.m_runs;
        // Per thread, not per handler, since one handler can run on several threads at once. It
        // stops a nested dispatch from nesting further.
        thread_local int s_depth = 0;
        std::minstd_rand& random = ThreadRandom();
        switch (random() % 8)
        {
        case 0:
        {
            // Registered under the churn owner, which stays alive. Using m_owner here could add a
            // handler after that owner's purge and count a violation the service did not cause.
            CStressHandler churn(m_churnOwner, m_churnOwner);
            MsgSvc::GetNameMgr()->AddHandler(churn, s_dispatcher, RandomKey(random), "", 0);
            break;
        }
        case 1:
            MsgSvc::GetNameMgr()->RemoveHandler(s_dispatcher, RandomKey(random), "");
            break;
        case 2:
            if (s_depth == 0)
            {
                ++s_depth;
                MsgSvc::GetNameMgr()->Dispatch(s_dispatcher, RandomKey(random), message);
                --s_depth;
            }
            break;
        default:
            break;
        }
        // The second check catches a purge that returned while this invocation was still running.
        if (!m_owner.m_alive.load())
            ++s_violations;
        return 0;
    }
    bool IsOwner(const void* object) override { return object == &m_owner; }
    IFuncRA* Clone() override { return new CStressHandler(m_owner, m_churnOwner); }
    std::ostream& Print(std::ostream& out) override { return out << "stress handler" << std::endl; }

private:
    COwnerState& m_owner;
    COwnerState& m_churnOwner;
};

TEST(DispatchStressTest, NoHandlerOfAPurgedOwnerRunsWhileOthersChurnAndDispatch)
{
    constexpr int s_dispatchers = 4, s_churners = 2, s_purgers = 2, s_rounds = 150;
    COwnerState churnOwner;
    churnOwner.m_alive = true;
    // One owner per purger round, 2 * 150 = 300. A dead flag is not raised again, so a late run
    // cannot hide behind a newer round.
    std::deque<COwnerState> owners(s_purgers * s_rounds);
    std::atomic<bool> stop {false};
    std::atomic<long> dispatched {0};

    std::vector<std::thread> threads;
    for (int i = 0; i < s_dispatchers; ++i)
        threads.emplace_back([&, i] {
            CNXMessage message("", "", "", "");
            std::minstd_rand& random = ThreadRandom();
            KVString key;
            int repeats = 0;
            while (!stop.load())
            {
                // Runs of one key also take the name manager's unlocked
                // path for a repeated key.
                if (repeats-- <= 0)
                {
                    key = RandomKey(random);
                    // The key is used once and then up to three times more: a draw of 3 gives four
                    // dispatches in a row.
                    repeats = static_cast<int>(random() % 4);
                }
                if (i % 2 == 0)
                    MsgSvc::GetNameMgr()->Dispatch(s_dispatcher, key, message);
                else
                    MsgSvc::GetNameMgr()->GetKeyMgr(s_dispatcher)->Dispatch(key, message);
                if (random() % 16 == 0)
                    MsgSvc::GetNameMgr()->GetKeyMgr(s_dispatcher)->GetKeys();
                ++dispatched;
            }
        });
    for (int i = 0; i < s_churners; ++i)
        threads.emplace_back([&] {
            std::minstd_rand& random = ThreadRandom();
            while (!stop.load())
            {
                if (random() % 2 == 0)
                {
                    CStressHandler churn(churnOwner, churnOwner);
                    MsgSvc::GetNameMgr()->AddHandler(churn, s_dispatcher, RandomKey(random), "", 0);
                }
                else
                    MsgSvc::GetNameMgr()->RemoveHandler(s_dispatcher, RandomKey(random), "");
                std::this_thread::yield();
            }
        });

    std::vector<std::thread> purgers;
    for (int p = 0; p < s_purgers; ++p)
        purgers.emplace_back([&, p] {
            std::minstd_rand& random = ThreadRandom();
            for (int round = 0; round < s_rounds; ++round)
            {
                COwnerState& owner = owners[static_cast<size_t>(p * s_rounds + round)];
                // Must come before the registrations, as a dispatcher thread may run a handler at
                // once.
                owner.m_alive = true;
                for (int k = 0; k < 4; ++k)
                {
                    CStressHandler handler(owner, churnOwner);
                    MsgSvc::GetNameMgr()->AddHandler(handler, s_dispatcher, RandomKey(random), "", 0);
                }
                // Bounded, because other threads may replace or remove all four handlers before
                // one has run.
                for (int wait = 0; wait < 200 && owner.m_runs.load() == 0; ++wait)
                    std::this_thread::yield();
                MsgSvc::PurgeNameMgr_vp(&owner);
                owner.m_alive = false;
            }
        });
    for (std::thread& purger : purgers)
        purger.join();
    // Stopped after the purgers are done, so that every purge happens under load.
    stop = true;
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(s_violations.load(), 0) << "a handler ran after its owner's purge returned";
    int ownersThatRan = 0;
    for (const COwnerState& owner : owners)
        ownersThatRan += owner.m_runs.load() > 0 ? 1 : 0;
    EXPECT_GT(ownersThatRan, 0) << "the purged owners' handlers never ran: the test proved nothing";
    EXPECT_GT(dispatched.load(), 0);
    // The remaining churn handlers refer to this local object and have to go before it does.
    MsgSvc::PurgeNameMgr_vp(&churnOwner);
}
} // namespace
