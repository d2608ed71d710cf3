// "/healthz" and "/readyz" of the metrics endpoint, for a hosted service
// on a nats-server of the test's own: liveness follows the reactor thread,
// readiness the bus and the configured registrations.
#include "CMetricsScrape.h"
#include "CNatsServer.h"
#include "CReactorBlocker.h"
#include "CThreadState.h"
#include "IIPCSvc.h"
#include "metrics/CMetricsExporter.h"
#include "src/AceService/varoSvc2/c/CModuleTest.h"

#include <string>

namespace
{
class NatsHealthTest : public CModuleTest
{
protected:
    NatsHealthTest()
    {
        m_host.SetBusUrl(m_server.Url());
        m_address = CModuleHost::Fresh("health.in");
    }

    void SetUp() override
    {
        ASSERT_EQ(LoadService(CModuleHost::Subject(m_address)), 0);
        m_port = CMetricsExporter::Port();
        ASSERT_GT(m_port, 0);
    }

    // The status of "GET `path`" (0 when nothing answered), its body in `body`.
    int Status(const std::string& path, std::string& body) const
    {
        std::string head;
        body = CMetricsScrape::Get(m_port, head, path);
        const std::size_t space = head.find(' ');
        return space == std::string::npos ? 0 : std::atoi(head.c_str() + space + 1);
    }

    // Whether `path` answers `status` with a body that holds `fragment`,
    // within WaitUntil's bound.
    bool Answers(const std::string& path, int status, const std::string& fragment)
    {
        return WaitUntil([&] {
            const int got = Status(path, m_body);
            return got == status && m_body.find(fragment) != std::string::npos;
        });
    }

    CNatsServer m_server;
    const CScopedEnv m_listen {"VARO_METRICS_LISTEN", "127.0.0.1:0"};
    // Short, so that a held reactor shows soon; the beats come every 50 ms.
    const CScopedEnv m_bound {"VARO_HEALTH_BOUND_MS", "200"};
    std::string m_address;
    std::string m_body;
    int m_port = 0;
};
} // namespace

TEST_F(NatsHealthTest, LiveWhileTheReactorThreadAnswers)
{
    EXPECT_TRUE(Answers("/healthz", 200, "ok")) << m_body;
    {
        CReactorBlocker blocker;
        ASSERT_TRUE(blocker.Block()) << "the reactor thread could not be held";
        EXPECT_TRUE(Answers("/healthz", 503, "the reactor thread has not answered for")) << m_body;
        EXPECT_NE(m_body.find("VARO_HEALTH_BOUND_MS=200"), std::string::npos) << m_body;
        // Readiness is not liveness: the service still serves its bus.
        EXPECT_TRUE(Answers("/readyz", 200, "ok")) << m_body;
        blocker.Release();
    }
    EXPECT_TRUE(Answers("/healthz", 200, "ok")) << m_body;
}

TEST_F(NatsHealthTest, ReadyWhileTheBusAndTheConfiguredAddressesAreThere)
{
    EXPECT_TRUE(Answers("/readyz", 200, "ok")) << m_body;

    m_host.Ipc()->Unregister(m_address);
    EXPECT_TRUE(Answers("/readyz", 503, "configured addresses not registered: " + m_address)) << m_body;
    m_host.Ipc()->Register(m_address, "SUBSCRIBED");
    EXPECT_TRUE(Answers("/readyz", 200, "ok")) << m_body;

    m_server.Stop();
    EXPECT_TRUE(Answers("/readyz", 503, "is reconnecting; it takes no traffic")) << m_body;
    EXPECT_TRUE(Answers("/healthz", 200, "ok")) << m_body;
    m_server.Start();
    EXPECT_TRUE(Answers("/readyz", 200, "ok")) << m_body;
}
