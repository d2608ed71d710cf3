// The notifier's reading of the manager's settings, and the socket
// addresses it takes or refuses.
#include "CServiceNotifier.h"

#include "CNatsServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>
#include <string>

namespace
{
// Both variables have to be in place before WatchdogFromEnvironment reads them. The result is in
// microseconds, and 0 stands for no watchdog.
TEST(ServiceNotifierTest, WatchdogIntervalIsTheManagersForThisProcessOnly)
{
    const std::string self = std::to_string(getpid());
    struct CCase
    {
        const char* m_usec;
        std::string m_pid;
        long long m_expected;
    };
    // Besides the wrong pid, a count that is zero, negative or not wholly digits gives 0: "2s"
    // must not be read as 2. A pid that is no number ("init") cannot match this process either.
    const CCase cases[] = {
        {"", "", 0},
        {"2000000", "", 2000000},
        {"2000000", self, 2000000},
        {"2000000", std::to_string(getpid() + 1), 0}, // meant for another process of the tree
        {"0", "", 0},
        {"-5", "", 0},
        {"2s", "", 0},
        {"2000000", "init", 0},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_usec) + " / " + c.m_pid);
        CScopedEnv usec("WATCHDOG_USEC", c.m_usec);
        CScopedEnv pid("WATCHDOG_PID", c.m_pid);
        EXPECT_EQ(CServiceNotifier::WatchdogFromEnvironment().count(), c.m_expected);
    }
}

TEST(ServiceNotifierTest, RefusesSocketAddressesItCannotUse)
{
    // A relative path and another address family are refused, and so are 121-character names,
    // since a Unix socket address on Linux holds 108 bytes.
    for (const std::string& address : {std::string("run/notify"), std::string("vsock:2:1234"),
                                       "/" + std::string(120, 'x'), "@" + std::string(120, 'x')})
    {
        SCOPED_TRACE(address);
        EXPECT_THROW(CNotifySocket socket(address), std::runtime_error);
    }
    EXPECT_NO_THROW(CNotifySocket("/run/systemd/notify"));
    EXPECT_NO_THROW(CNotifySocket("@/org/example/notify"));
}
} // namespace
