#include "CModuleTest.h"

#include <ace/Service_Object.h>

#include <string>

namespace
{
// A stopping host suspends the service and then removes it. Over the
// embedded bus a send is queued for the service before it returns, which
// these cases rely on to know what the service holds.
class SuspendResumeTest : public CModuleTest
{
protected:
    void SetUp() override { LoadOneAddress("in", m_address); }

    std::string m_address;
    CBusPeer m_peer;
    CTestComponent m_component;
};
} // namespace

TEST_F(SuspendResumeTest, ASuspendedServiceDispatchesNothingAndFiniCountsWhatItLeft)
{
    m_component.Listen(m_address);
    ASSERT_EQ(m_host.Object()->suspend(), 0);
    for (int i = 0; i < 5; ++i)
        m_peer.Send(m_address, std::to_string(i));
    m_host.Remove();
    EXPECT_TRUE(m_component.Received().empty());
    EXPECT_EQ(Lines("5 arrival(s) not dispatched: dropped at the stop", 1), 1U);
}

TEST_F(SuspendResumeTest, ResumeTakesUpTheArrivalsThatCameWhileSuspended)
{
    m_component.Listen(m_address);
    ASSERT_EQ(m_host.Object()->suspend(), 0);
    for (int i = 0; i < 3; ++i)
        m_peer.Send(m_address, std::to_string(i));
    ASSERT_EQ(m_host.Object()->resume(), 0);
    ASSERT_TRUE(m_component.WaitForMessages(3));
    m_host.Remove();
    EXPECT_EQ(Lines("dropped at the stop", 1), 0U);
}
