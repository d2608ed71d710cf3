#include "CModuleTest.h"

#include "KVException.h"
#include "dispatch/DispatchSvc.h"

#include <atomic>
#include <thread>
#include <vector>

// fini and the deleter run while components send through the service, a
// burst arrives from the bus and the reactor dispatches it. Sanitizer builds
// turn any use of the deleted object or client into a failure.
TEST(ShutdownStressTest, FiniWhileSendingReceivingAndDispatching)
{
    constexpr int s_repetitions = 50;
    constexpr int s_senders = 4;
    constexpr int s_perSender = 150;
    constexpr int s_burst = 100;
    for (int repetition = 0; repetition < s_repetitions; ++repetition)
    {
        SCOPED_TRACE(repetition);
        const std::string address = CModuleHost::Fresh("stress");
        CTestComponent component;
        CBusPeer peer;
        CModuleHost host;
        ASSERT_EQ(host.Load(CModuleHost::ConfigXml("", CModuleHost::Subject(address))), 0);
        component.Listen(address);

        std::atomic<bool> stop {false};
        std::atomic<int> unexpected {0};
        std::vector<std::thread> senders;
        for (int s = 0; s < s_senders; ++s)
            senders.emplace_back([&] {
                for (int i = 0; i < s_perSender && !stop; ++i)
                {
                    // Back to the service's own address: the sends feed the inbound side too.
                    CNXMessage message("stress", address, "", "sent");
                    try
                    {
                        const int result = CTestComponent::Dispatch("IPC_SEND_HANDLERS", address, message);
                        if (result != 0 && result != DISPATCH_NO_HANDLER)
                            ++unexpected;
                    }
                    catch (KVObjectException<CNXMessage>&)
                    {
                        // A send that loses the race with fini is refused, not lost in a deleted client.
                    }
                }
            });
        for (int i = 0; i < s_burst; ++i)
            peer.Send(address, "burst");
        ASSERT_TRUE(component.WaitForMessages(1));
        host.Remove();
        stop = true;
        for (std::thread& sender : senders)
            sender.join();
        EXPECT_EQ(unexpected, 0);
        CNXMessage late("stress", address, "", "late");
        EXPECT_EQ(CTestComponent::Dispatch("IPC_SEND_HANDLERS", address, late), DISPATCH_NO_HANDLER);
        // Whatever was still queued for the deleted object is gone with it.
        const std::size_t delivered = component.Received().size();
        peer.Send(address, "after");
        EXPECT_EQ(component.Received().size(), delivered);
    }
}
