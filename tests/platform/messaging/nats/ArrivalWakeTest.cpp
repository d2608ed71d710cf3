// The NATS transport delivers from the client library's threads into the
// arrival queue while receivers wait in it; the queue wakes a waiter once
// per empty spell, and the woken waiter passes the wake-up on.
#include "messaging/CArrivalQueue.h"

#include "CThreadState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

TEST(ArrivalWake, EveryWaitingReceiverGetsAMessageThatArrivedInABurst)
{
    constexpr int s_waiters = 3;
    CArrivalQueue queue;
    std::vector<std::future<std::string>> waiters;
    std::mutex mutex;
    std::vector<CThreadState> threads;
    for (int i = 0; i < s_waiters; ++i)
        waiters.push_back(std::async(std::launch::async, [&queue, &mutex, &threads] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads.emplace_back();
            }
            CNXMessage message("", "", "", "");
            // Far longer than the check below: a waiter left asleep would
            // still get its message, but only once this runs out.
            return queue.Pop(message, 120000) ? message.Contents() : std::string("none");
        }));
    // Each receiver is asleep in Pop once the queue is what it waits for:
    // nothing else here blocks.
    // Delivered all the same on a failure, so that the receivers end.
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.size() == s_waiters &&
               std::all_of(threads.begin(), threads.end(), [](const CThreadState& t) { return t.Sleeping(); });
    })) << "the receivers did not all wait";
    for (int i = 0; i < s_waiters; ++i)
        queue.Deliver(CNXMessage("", "a", "", std::to_string(i)));

    std::vector<std::string> got;
    for (auto& waiter : waiters)
    {
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "a receiver slept on although a message was queued for it";
        got.push_back(waiter.get());
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string> {"0", "1", "2"}));
}
