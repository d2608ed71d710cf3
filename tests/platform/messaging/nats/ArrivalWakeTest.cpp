// The NATS transport delivers from the client library's threads into the
// arrival queue while receivers wait in it; the queue wakes a waiter once
// per empty spell, and the woken waiter passes the wake-up on.
#include "messaging/CArrivalQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

TEST(ArrivalWake, EveryWaitingReceiverGetsAMessageThatArrivedInABurst)
{
    constexpr int s_waiters = 3;
    CArrivalQueue queue;
    std::vector<std::future<std::string>> waiters;
    for (int i = 0; i < s_waiters; ++i)
        waiters.push_back(std::async(std::launch::async, [&queue] {
            CNXMessage message("", "", "", "");
            // Far longer than the check below: a waiter left asleep would
            // still get its message, but only once this runs out.
            return queue.Pop(message, 120000) ? message.Contents() : std::string("none");
        }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // all of them asleep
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
