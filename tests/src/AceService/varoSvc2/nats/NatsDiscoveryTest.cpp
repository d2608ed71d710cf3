// Service discovery as NATS tooling asks for it: requests on the "$SRV"
// subjects, from a plain NATS client, to a hosted service on a real server.
#include "CNatsModuleTest.h"

#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using CJson = nlohmann::json;

// major.minor.patch, each a number without leading zeros.
bool IsSemanticVersion(const std::string& version)
{
    std::istringstream parts(version);
    int count = 0;
    for (std::string part; std::getline(parts, part, '.'); ++count)
        if (part.empty() || (part.size() > 1 && part[0] == '0') ||
            !std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
            return false;
    return count == 3 && version.back() != '.';
}

class NatsDiscoveryTest : public CNatsModuleTest
{
protected:
    NatsDiscoveryTest()
    {
        m_name = CModuleHost::Fresh("discovered");
        std::replace(m_name.begin(), m_name.end(), '.', '_');
    }

    void SetUp() override { EXPECT_EQ(natsConnection_ConnectTo(&m_asker, Server().Url().c_str()), NATS_OK); }
    void TearDown() override { natsConnection_Destroy(m_asker); }

    // The one answer to a request on `subject`; `status` says what came.
    CJson Ask(const std::string& subject, natsStatus& status)
    {
        natsMsg* reply = nullptr;
        status = natsConnection_RequestString(&reply, m_asker, subject.c_str(), "", 5000);
        if (status != NATS_OK)
            return CJson();
        CJson answer = CJson::parse(std::string(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply))));
        natsMsg_Destroy(reply);
        return answer;
    }

    std::string m_name;
    natsConnection* m_asker = nullptr;
    CTestComponent m_component;
};
} // namespace

// Each verb answers alone, with the name, and with name and id, in the
// protocol's types; the stats count what reached the address.
TEST_F(NatsDiscoveryTest, EveryRequestSubjectGetsItsAnswer)
{
    const CScopedEnv named("VARO_DISCOVERY_NAME", m_name);
    std::string address;
    LoadOneAddress("discovered.in", address);
    m_component.Listen(address);
    for (int i = 0; i < 2; ++i)
        m_peer.Client().SendAsync(CNXMessage("peer.src", address, "", "m"));
    ASSERT_TRUE(m_component.WaitForMessages(2));

    natsStatus status;
    const CJson ping = Ask("$SRV.PING." + m_name, status);
    ASSERT_EQ(status, NATS_OK);
    const std::string id = ping.value("id", "");
    ASSERT_FALSE(id.empty()) << ping.dump();
    // Tooling refuses a version that is not semantic versioning.
    EXPECT_TRUE(IsSemanticVersion(ping.value("version", ""))) << ping.dump();
    struct CCase
    {
        std::string m_subject;
        const char* m_type;
    };
    const std::vector<CCase> cases = {
        {"$SRV.PING." + m_name + "." + id, "io.nats.micro.v1.ping_response"},
        {"$SRV.INFO." + m_name, "io.nats.micro.v1.info_response"},
        {"$SRV.INFO." + m_name + "." + id, "io.nats.micro.v1.info_response"},
        {"$SRV.STATS." + m_name, "io.nats.micro.v1.stats_response"},
        {"$SRV.STATS." + m_name + "." + id, "io.nats.micro.v1.stats_response"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_subject);
        const CJson answer = Ask(c.m_subject, status);
        ASSERT_EQ(status, NATS_OK);
        EXPECT_EQ(answer.value("type", ""), c.m_type);
        EXPECT_EQ(answer.value("name", ""), m_name);
        EXPECT_EQ(answer.value("id", ""), id);
        EXPECT_EQ(answer.value("version", ""), VARO_VERSION);
    }
    const CJson stats = Ask("$SRV.STATS." + m_name + "." + id, status);
    ASSERT_EQ(stats["endpoints"].size(), 1U) << stats.dump();
    EXPECT_EQ(stats["endpoints"][0]["subject"], address);
    EXPECT_EQ(stats["endpoints"][0]["num_requests"], 2);
    // The asks are no traffic of the service's.
    EXPECT_EQ(stats["endpoints"][0]["data"]["received"], 2);

    // Another service's id is not this one's to answer.
    Ask("$SRV.PING." + m_name + ".someoneelse", status);
    EXPECT_EQ(status, NATS_NO_RESPONDERS);
}

TEST_F(NatsDiscoveryTest, SettingsTurnItOffOrStopTheStart)
{
    struct CCase
    {
        const char* m_label;
        const char* m_discovery;
        std::string m_name;
        int m_init;            // what the load returns
        const char* m_refusal; // in the trace when it fails
    };
    const std::vector<CCase> cases = {
        {"off", "off", m_name, 0, nullptr},
        {"neither on nor off", "no", m_name, -1, "VARO_DISCOVERY=\"no\" is neither"},
        {"a name the protocol refuses", "on", "two words", -1, "VARO_DISCOVERY_NAME=\"two words\" is not"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        const CScopedEnv discovery("VARO_DISCOVERY", c.m_discovery);
        const CScopedEnv named("VARO_DISCOVERY_NAME", c.m_name);
        CModuleHost host;
        host.SetBusUrl(Server().Url());
        m_systemTrace.Clear();
        EXPECT_EQ(host.Load(CModuleHost::ConfigXml(m_instance, CModuleHost::Subject(CModuleHost::Fresh("quiet")))),
                  c.m_init);
        if (c.m_refusal != nullptr)
        {
            // init traces on the default instance: the configured one is not read yet.
            EXPECT_EQ(m_systemTrace.Find(c.m_refusal, 1).size(), 1U);
        }
        natsStatus status;
        Ask("$SRV.PING." + m_name, status);
        EXPECT_EQ(status, NATS_NO_RESPONDERS);
    }
}
