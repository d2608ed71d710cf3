#include "CBusTestFixture.h"
#include "CThreadState.h"

#include "memory/CHeapTrim.h"
#include "messaging/CArrivalQueue.h"

#include <ace/Semaphore.h>
#include <gtest/gtest.h>

#include <atomic>

#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
// The handle points into the ACE object, so the semaphore has to outlive its arming. The tests
// therefore declare it before the queue or client that uses it, which makes it the last to be
// destroyed.
void* HandleOf(ACE_Semaphore& semaphore) { return const_cast<ACE_sema_t*>(&semaphore.lock()); }

// Counts by acquiring: tryacquire returns 0 for each release it takes and fails once none is left.
// The semaphore is back at zero afterwards, so the next call sees only newer releases.
int Releases(ACE_Semaphore& semaphore)
{
    int count = 0;
    while (semaphore.tryacquire() == 0)
        ++count;
    return count;
}

CNXMessage Numbered(int n) { return CNXMessage("s", "d", "r", std::to_string(n)); }

// A transport's raw arrival: its producer and number; a negative number
// cannot be decoded. Counts what becomes of every one.
struct CRaw
{
    int m_producer;
    int m_number;
};
// Atomic because the receiver threads of the concurrent test decode in parallel.
std::atomic<int> s_decoded {0};
std::atomic<int> s_released {0};

// Uses up the raw arrival whether or not it can be decoded, so ReleaseRaw must not be called on it
// afterwards. A failed decode counts as a release, which keeps decoded plus released equal to the
// arrivals disposed of.
bool DecodeRaw(void* raw, CNXMessage& message)
{
    const CRaw* arrival = static_cast<CRaw*>(raw);
    const bool ok = arrival->m_number >= 0;
    if (ok)
    {
        // The temporary string behind c_str() lives until the end of the full expression, so the
        // pointer stays valid for the whole call.
        message.Refill("d", "", std::to_string(arrival->m_number).c_str(), std::to_string(arrival->m_number).size());
        // The producer's number travels as the source address, which lets the concurrent test
        // check the order per producer.
        message.SetSourceAddress(std::to_string(arrival->m_producer));
        ++s_decoded;
    }
    else
        ++s_released;
    delete arrival;
    return ok;
}

void ReleaseRaw(void* raw)
{
    delete static_cast<CRaw*>(raw);
    ++s_released;
}

// The heap object belongs to whoever takes the arrival, and exactly one of the two functions has
// to run on it.
CRawArrival Raw(int producer, int number) { return CRawArrival {new CRaw {producer, number}, &DecodeRaw, &ReleaseRaw}; }
} // namespace

TEST(ArrivalQueue, ReleasesTheArmedSemaphoreOncePerArrival)
{
    ACE_Semaphore semaphore(0);
    CArrivalQueue queue;

    queue.Deliver(Numbered(1));
    queue.Deliver(Numbered(2));
    EXPECT_EQ(Releases(semaphore), 0) << "nothing is released before arming";

    // Arming does not make up for the two arrivals already waiting: after three more, there are 3
    // releases but 5 messages in the queue.
    queue.AsyncSelectSemaphore(HandleOf(semaphore), VARO_EVENT_SEMAPHORE);
    for (int n = 3; n <= 5; ++n)
        queue.Deliver(Numbered(n));
    EXPECT_EQ(Releases(semaphore), 3);
    EXPECT_EQ(queue.Size(), 5u) << "arrivals before arming still queue";

    queue.AsyncSelectSemaphore(nullptr, VARO_EVENT_SEMAPHORE);
    queue.Deliver(Numbered(6));
    EXPECT_EQ(Releases(semaphore), 0) << "a null handle disarms";
}

TEST(ArrivalQueue, OtherEventTypesAreRefused)
{
    ACE_Semaphore semaphore(0);
    CArrivalQueue queue;
    for (const auto type : {VARO_EVENT_NONE, static_cast<VARO_EVENT_TYPES>(7)})
    {
        try
        {
            queue.AsyncSelectSemaphore(HandleOf(semaphore), type);
            ADD_FAILURE() << "event type " << type << " accepted";
        }
        catch (const CNXException& error)
        {
            EXPECT_EQ(error.GetErrorCode(), VARO_ERR_EVENT_TYPE);
        }
    }
    // An arrival after the refusals shows that neither refused call left the handle behind.
    queue.Deliver(Numbered(1));
    EXPECT_EQ(Releases(semaphore), 0) << "a refused call arms nothing";
}

TEST(ArrivalQueue, PopTakesTheOldestAndKeepsOrderPastItsFirstCapacity)
{
    CArrivalQueue queue;
    CNXMessage message("", "", "", "");
    // Taking 50 of these 100 moves the read position off the start of the storage. The next 200
    // then bring the waiting messages to 250, numbered 50 to 299, which have to come out without a
    // gap.
    for (int n = 0; n < 100; ++n)
        queue.Deliver(Numbered(n));
    for (int n = 0; n < 50; ++n)
        ASSERT_TRUE(queue.Pop(message, 0));
    // The ring wraps, then grows while wrapped.
    for (int n = 100; n < 300; ++n)
        queue.Deliver(Numbered(n));
    for (int n = 50; n < 300; ++n)
    {
        ASSERT_TRUE(queue.Pop(message, 0));
        ASSERT_EQ(message.Contents(), std::to_string(n));
    }
    EXPECT_FALSE(queue.Pop(message, 0));
}

// Raw arrivals keep their place among the others; the receiver decodes
// them, one that cannot be decoded is skipped, and those nobody took are
// released with the queue.
TEST(ArrivalQueue, RawArrivalsAreDecodedInTheirPlaceAndReleasedWhenNotTaken)
{
    s_decoded = 0;
    s_released = 0;
    ACE_Semaphore semaphore(0);
    {
        // The inner scope destroys the queue before the last check on released arrivals.
        CArrivalQueue queue;
        queue.AsyncSelectSemaphore(HandleOf(semaphore), VARO_EVENT_SEMAPHORE);
        queue.Deliver(Numbered(0));
        // The one in the middle has a negative number and will fail to decode.
        const CRawArrival raws[] = {Raw(0, 1), Raw(0, -1), Raw(0, 2)};
        queue.DeliverRaw(raws, 3);
        queue.Deliver(Numbered(3));
        EXPECT_EQ(Releases(semaphore), 5) << "one release per arrival, raw or not";
        EXPECT_EQ(queue.Size(), 5u);

        // Filled with text and an attribute, so that something left over from an earlier message
        // could be noticed.
        CNXMessage message("old", "old", "old", "old");
        message.SetMessageAttribute("old", "old");
        // Four messages come out of five arrivals, because the Pop that returns 2 skips the
        // undecodable one on its way. A receiver that counts semaphore releases can therefore find
        // one message fewer than it was told of.
        for (int n = 0; n < 4; ++n)
        {
            ASSERT_TRUE(queue.Pop(message, 0));
            EXPECT_EQ(message.Contents(), std::to_string(n));
        }
        EXPECT_FALSE(queue.Pop(message, 0));
        EXPECT_EQ(s_decoded.load(), 2);
        EXPECT_EQ(s_released.load(), 1) << "the undecodable one";

        // All three raw arrivals are used up by now and their pointers dangle; with a count of
        // zero the queue must not touch them.
        queue.DeliverRaw(raws, 0);
        const CRawArrival left[] = {Raw(0, 4), Raw(0, 5)};
        queue.DeliverRaw(left, 2);
        ASSERT_TRUE(queue.Pop(message, 0));
        EXPECT_EQ(message, CNXMessage("0", "d", "", "4")) << "a decoded arrival keeps nothing of the message before";
    }
    // One release is the undecodable arrival from before, the other is number 5, which nobody
    // took.
    EXPECT_EQ(s_released.load(), 2) << "the one left in the queue goes with it";
}

// A sink that keeps no arrivals decodes them at once; when it fails on
// one, it still releases the others exactly once (a release too many is a
// double free the sanitizers report).
TEST(ArrivalQueue, SinkThatFailsStillTakesOverEveryRawArrival)
{
    class CFailingSink : public IArrivalSink
    {
    public:
        bool Deliver(CNXMessage&&) override
        {
            if (++m_calls == 2)
                throw std::runtime_error("full");
            return true;
        }
        int m_calls = 0;
    };
    s_decoded = 0;
    s_released = 0;
    CFailingSink sink;
    const CRawArrival raws[] = {Raw(0, 1), Raw(0, 2), Raw(0, 3), Raw(0, 4)};
    EXPECT_THROW(sink.DeliverRaw(raws, 4), std::runtime_error);
    EXPECT_EQ(s_decoded.load(), 2);
    EXPECT_EQ(s_released.load(), 2) << "the two after the failure";
}

TEST(ArrivalQueue, FullQueueRefusesUntilItHasRoomAgain)
{
    struct CCase
    {
        const char* m_label;
        CArrivalLimits m_limits;
        std::size_t m_contentsBytes;
        std::size_t m_accepted; // of 10 deliveries
    };
    const std::vector<CCase> cases = {
        {"message bound", {3, 1000}, 1, 3},
        {"byte bound: taken while the contents queued are below it", {100, 10}, 4, 3},
        {"a message above the byte bound still passes an empty queue", {100, 10}, 50, 1},
        {"empty contents count against the message bound only", {4, 1}, 0, 4},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        CArrivalQueue queue(c.m_limits);
        std::size_t accepted = 0;
        for (int n = 0; n < 10; ++n)
            accepted += queue.DeliverCopy(CNXMessage("", "d", "", std::string(c.m_contentsBytes, 'x'))) ? 1 : 0;
        EXPECT_EQ(accepted, c.m_accepted);
        EXPECT_EQ(queue.Size(), c.m_accepted);
        const CArrivalRoom room = queue.Room();
        EXPECT_TRUE(room.m_messages == 0 || room.m_bytes == 0) << "a full queue reports room";
        CNXMessage message("", "", "", "");
        ASSERT_TRUE(queue.Pop(message, 0));
        EXPECT_TRUE(queue.Deliver(CNXMessage("", "d", "", ""))) << "no room after a receive";
    }
}

// A transport that found the queue full waits for the callback; it must
// come once the receiver made room (at half the bound, so that the
// transport hands over a batch, not one message), and only once.
TEST(ArrivalQueue, RoomCallbackRunsOnceWhenAFullQueueIsDownToHalf)
{
    CArrivalQueue queue(CArrivalLimits {8, 1 << 20});
    int calls = 0;
    queue.SetRoomCallback([&calls] { ++calls; });
    CNXMessage message("", "", "", "");
    for (int n = 0; n < 8; ++n)
        queue.Deliver(Numbered(n));
    EXPECT_EQ(queue.Room().m_messages, 0u);
    for (int n = 0; n < 3; ++n)
        ASSERT_TRUE(queue.Pop(message, 0));
    EXPECT_EQ(calls, 0) << "called above half the bound";
    ASSERT_TRUE(queue.Pop(message, 0));
    EXPECT_EQ(calls, 1) << "not called at half the bound";
    while (queue.Pop(message, 0))
    {
    }
    EXPECT_EQ(calls, 1) << "called again without the queue being found full";
    queue.SetRoomCallback({});
    for (int n = 0; n < 8; ++n)
        queue.Deliver(Numbered(n));
    queue.Room();
    while (queue.Pop(message, 0))
    {
    }
    EXPECT_EQ(calls, 1) << "a cleared callback ran";
}

// A backlog made the batches large; once it drained, the queue's storage
// must be back to what a steady stream needs, and the heap trimmed, or the
// host keeps the backlog's memory for good.
TEST(ArrivalQueue, DrainedBacklogGivesItsStorageBack)
{
    CArrivalQueue queue;
    const unsigned long trimsBefore = CHeapTrim::Count();
    CNXMessage message("", "", "", "");
    for (int round = 0; round < 2; ++round)
    {
        for (int n = 0; n < 20000; ++n)
            queue.DeliverCopy(CNXMessage("", "d", "", std::string(100, 'x')));
        while (queue.Pop(message, 0))
        {
        }
    }
    EXPECT_LE(queue.Capacity(), 2048u) << "slots kept after the backlog drained";
    WaitUntil([trimsBefore] { return CHeapTrim::Count() != trimsBefore; }, std::chrono::seconds(5),
              std::chrono::milliseconds(10));
    EXPECT_GT(CHeapTrim::Count(), trimsBefore) << "the heap was not trimmed within 5 s of the backlog draining";
}

TEST(ArrivalQueue, PopWaitsUpToItsTimeoutForAnArrival)
{
    CArrivalQueue queue;
    CNXMessage message("keep", "keep", "keep", "keep");
    EXPECT_FALSE(queue.Pop(message, 20));
    EXPECT_EQ(message, CNXMessage("keep", "keep", "keep", "keep"));

    // Delivered once the receiver is asleep in Pop, which is what it waits
    // in: nothing else here blocks.
    const CThreadState receiver;
    std::thread sender([&queue, &receiver] {
        WaitUntil([&receiver] { return receiver.Sleeping(); });
        queue.Deliver(Numbered(7));
    });
    EXPECT_TRUE(queue.Pop(message, 60000));
    EXPECT_EQ(message.Contents(), "7");
    sender.join();
}

// Receivers take arrivals a batch at a time while producers keep filling
// the next one; a message dropped or taken twice at a batch's edge shows
// here. (A receiver left asleep is ArrivalWake's case.)
TEST(ArrivalQueue, ConcurrentProducersAndReceiversLoseNothingAndKeepEachProducersOrder)
{
    constexpr int s_producers = 4;
    constexpr int s_receivers = 3;
    constexpr int s_perProducer = 20000;
    ACE_Semaphore semaphore(0);
    // Bounded above what the producers send: a refusal would be a drop the
    // caller counts, which is FullQueueRefusesUntilItHasRoomAgain's case.
    CArrivalQueue queue(CArrivalLimits {s_producers * s_perProducer, SIZE_MAX});
    queue.AsyncSelectSemaphore(HandleOf(semaphore), VARO_EVENT_SEMAPHORE);

    std::vector<std::vector<std::pair<int, int>>> taken(s_receivers);
    std::vector<std::thread> threads;
    std::atomic<int> left {s_producers * s_perProducer};
    for (int r = 0; r < s_receivers; ++r)
        threads.emplace_back([&, r] {
            CNXMessage message("", "", "", "");
            while (left.load() > 0)
                if (queue.Pop(message, r == 0 ? 0 : 5))
                {
                    taken[r].emplace_back(std::stoi(message.Source()), std::stoi(message.Contents()));
                    --left;
                }
        });
    // Producer 0 hands over raw arrivals, in batches that straddle the
    // receivers' batches.
    for (int p = 0; p < s_producers; ++p)
        threads.emplace_back([&queue, p] {
            for (int n = 0; n < s_perProducer; n += p == 0 ? 3 : 1)
            {
                if (p != 0)
                {
                    queue.Deliver(CNXMessage(std::to_string(p), "d", "", std::to_string(n)));
                    continue;
                }
                std::vector<CRawArrival> raws;
                for (int i = n; i < n + 3 && i < s_perProducer; ++i)
                    raws.push_back(Raw(p, i));
                queue.DeliverRaw(raws.data(), raws.size());
            }
        });
    for (auto& thread : threads)
        thread.join();

    std::map<int, int> count;
    for (const auto& mine : taken)
    {
        std::map<int, int> last;
        for (const auto& entry : mine)
        {
            const auto seen = last.find(entry.first);
            ASSERT_TRUE(seen == last.end() || seen->second < entry.second)
                << "producer " << entry.first << ": " << entry.second << " taken after " << seen->second;
            last[entry.first] = entry.second;
            ++count[entry.first];
        }
    }
    for (int p = 0; p < s_producers; ++p)
        EXPECT_EQ(count[p], s_perProducer) << "producer " << p;
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_EQ(Releases(semaphore), s_producers * s_perProducer);
}

class ReceiveTest : public CBusTestFixture
{
};

TEST_F(ReceiveTest, ReplacesTheWholeMessageOrLeavesItUntouched)
{
    const std::string address = Fresh("in");
    CVARO receiver("inproc:");
    CVARO sender("inproc:");
    receiver.Register(address, VARO_REG_SUBSCRIBED);

    CNXMessage sent("from", address, "back", "payload");
    sent.SetMessageAttribute("k1", "v1");
    sent.SetSendOption(5);
    sender.SendAsync(sent);

    CNXMessage reused("old-src", "old-dst", "old-reply", "old contents");
    reused.SetMessageAttribute("stale", "x");
    const CNXMessage before = reused;
    // A timeout of zero is enough, because the embedded bus has queued the message by the time
    // SendAsync returns.
    ASSERT_EQ(receiver.Receive(reused, 0), VARO_RECEIVE_OK);
    EXPECT_EQ(reused, sent);
    EXPECT_FALSE(reused.HasMessageAttribute("stale"));

    CNXMessage untouched = before;
    EXPECT_EQ(receiver.Receive(untouched, 0), VARO_RECEIVE_NO_MESSAGE);
    EXPECT_EQ(untouched, before);
    // The message must also stay as it was when Receive really waits before giving up.
    EXPECT_EQ(receiver.Receive(untouched, 10), VARO_RECEIVE_NO_MESSAGE);
    EXPECT_EQ(untouched, before);
}

// Arrivals are copied into the storage of messages received before, and
// the receiver's message goes back to the queue in exchange: an attribute,
// a longer contents or a send option of an earlier message must never
// show through a later, smaller one, one at a time or in a burst.
TEST_F(ReceiveTest, ArrivalCopiedIntoReusedStorageIsExactlyTheMessageSent)
{
    const std::string address = Fresh("reuse");
    CVARO receiver("inproc:");
    CVARO sender("inproc:");
    receiver.Register(address, VARO_REG_SUBSCRIBED);

    struct CShape
    {
        std::string m_source, m_reply, m_contents;
        std::vector<std::pair<std::string, std::string>> m_attributes;
        unsigned long m_option;
    };
    const std::string big(5000, 'b'); // copied before the queue's lock
    // Large shapes are followed by smaller ones, such as three attributes and then none, so
    // leftovers would show. The explicit length of 9 keeps the zero bytes in the third contents,
    // which a plain C string would cut off after "bin".
    const CShape shapes[] = {
        {"a-long-source-address", "a-long-reply-address", "contents past the short-string size", {{"k1", "v1"}, {"k2", "v2"}, {"k3", "v3"}}, 7},
        {"", "", "", {}, 0},
        {"s", "", std::string("bin\0ary\0", 9), {{"k2", "other"}}, 1},
        {"src", "r", big, {{"only", "one"}}, 3},
        {"", "back", "x", {}, 0},
    };
    std::vector<CNXMessage> sent;
    for (const auto& shape : shapes)
    {
        CNXMessage message(shape.m_source, address, shape.m_reply, shape.m_contents);
        for (const auto& attribute : shape.m_attributes)
            message.SetMessageAttribute(attribute.first, attribute.second);
        message.SetSendOption(shape.m_option);
        sent.push_back(message);
    }

    CNXMessage reused("", "", "", "");
    // One at a time, the queue holds at most one message, and from the second round on the first
    // shape also follows the last.
    for (int round = 0; round < 3; ++round)
        for (const auto& message : sent)
        {
            sender.SendAsync(message);
            ASSERT_EQ(receiver.Receive(reused, 0), VARO_RECEIVE_OK);
            ASSERT_EQ(reused, message) << "round " << round << ", contents of " << message.Contents().size() << " bytes";
        }
    // In a burst all five messages wait together before the first is taken.
    for (int round = 0; round < 3; ++round)
    {
        for (const auto& message : sent)
            sender.SendAsync(message);
        for (const auto& message : sent)
        {
            ASSERT_EQ(receiver.Receive(reused, 0), VARO_RECEIVE_OK);
            ASSERT_EQ(reused, message) << "burst " << round << ", contents of " << message.Contents().size() << " bytes";
        }
    }
}

TEST_F(ReceiveTest, ArrivalsComeInSendOrderWithOneReleaseEach)
{
    const std::string address = Fresh("order");
    ACE_Semaphore semaphore(0);
    CVARO receiver("inproc:");
    // Armed before registering, so no arrival can slip in unannounced.
    receiver.AsyncSelectSemaphore(HandleOf(semaphore), VARO_EVENT_SEMAPHORE);
    receiver.Register(address, VARO_REG_SUBSCRIBED);
    CVARO sender("inproc:");
    for (int n = 0; n < 10; ++n)
        sender.Publish(Message(address, std::to_string(n)));

    // Counting the releases takes no message out, so all ten are still pending for the next check.
    EXPECT_EQ(Releases(semaphore), 10);
    EXPECT_EQ(receiver.PendingArrivals(), 10u);
    const std::vector<std::string> expected = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    EXPECT_EQ(Drain(receiver), expected);
}
