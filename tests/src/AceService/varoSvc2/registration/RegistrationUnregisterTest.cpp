/*
 * Checks what Unregister takes away: the bus registration, the send and publish handlers of the
 * address and the matching Endpoint records. The bus is scripted, so the tests can read which
 * names it was asked to drop and can make it refuse. Some cases write records or handlers
 * themselves instead of registering the address, which shows that Unregister works from the shared
 * store and the dispatchers and not only from what the service registered.
 */
#include "RegistrationFixture.h"

namespace
{
class RegistrationUnregisterTest : public CRegistrationTest
{
};

const std::string s_subscribed = "SUBSCRIBED";
} // namespace

TEST_F(RegistrationUnregisterTest, RemovesTheBusRegistrationTheHandlersAndTheRecord)
{
    const std::string address = CModuleHost::Fresh("unreg.twice");
    const std::string other = CModuleHost::Fresh("unreg.other");
    ASSERT_EQ(Load(CModuleHost::Subject(address, "SUBSCRIBED") + CModuleHost::Subject(other, "SUBSCRIBED")), 0);
    // Registers the configured address a second time with the same option; the single Unregister
    // below must still leave nothing of it behind.
    Service().Register(address, "SUBSCRIBED");
    Script().Clear();

    Service().Unregister(address);

    // The calls of the start and of the repeated Register were cleared, so exactly one bus call is
    // expected, however often the name was registered.
    EXPECT_EQ(Names(Op::Unregister), std::vector<std::string> {address});
    EXPECT_FALSE(HasHandler("IPC_SEND_HANDLERS", address));
    EXPECT_FALSE(HasHandler("IPC_PUBLISH_HANDLERS", address));
    EXPECT_TRUE(HasHandler("IPC_SEND_HANDLERS", other));
    EXPECT_EQ(Endpoints(), (std::vector<CEndpointRecord> {{other, "SUBSCRIBED", "VARO"}}));
    EXPECT_EQ(Lines("Unregistering subject: " + address, 3).size(), 1u);
}

TEST_F(RegistrationUnregisterTest, RecordsAreMatchedByProtocolAndNameCompare)
{
    struct CCase
    {
        const char* m_name;
        std::vector<CEndpointRecord> m_before; // "*" in a name stands for the address
        std::vector<CEndpointRecord> m_after;
    };
    // A record goes only if its protocol is exactly "VARO" and its name matches the address. The
    // match honours wildcards in the record: "unreg.wild.>" is removed for any fresh address below
    // "unreg.wild", though the two texts differ.
    const CCase cases[] = {
        {"another protocol is skipped",
         {{"*", "SUBSCRIBED", "OTHER"}, {"*", "SUBSCRIBED", "VARO"}},
         {{"*", "SUBSCRIBED", "OTHER"}}},
        {"protocol is compared exactly", {{"*", "SUBSCRIBED", "varo"}}, {{"*", "SUBSCRIBED", "varo"}}},
        {"a pattern matching the address", {{"unreg.wild.>", "SUBSCRIBED", "VARO"}}, {}},
        {"a name that does not match", {{"unreg.elsewhere", "SUBSCRIBED", "VARO"}},
         {{"unreg.elsewhere", "SUBSCRIBED", "VARO"}}},
    };
    LoadPlain();
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        const std::string address = CModuleHost::Fresh("unreg.wild");
        // Takes the records by value, so the case table keeps its placeholders while the copy gets
        // the address of this round.
        auto resolve = [&address](std::vector<CEndpointRecord> records) {
            for (CEndpointRecord& record : records)
                if (record.m_name == "*")
                    record.m_name = address;
            return records;
        };
        // Clears the record LoadPlain made and whatever the previous case left, since the whole
        // list is compared.
        RemoveEndpoints();
        for (const CEndpointRecord& record : resolve(c.m_before))
            AddEndpoint(record.m_name, &record.m_regOpt, record.m_protocol);

        Service().Unregister(address);

        EXPECT_EQ(Endpoints(), resolve(c.m_after));
    }
}

TEST_F(RegistrationUnregisterTest, WithoutRecordsTheBusAndTheHandlersAreStillCleared)
{
    struct CCase
    {
        const char* m_name;
        bool m_endpointsNode;
    };
    const CCase cases[] = {{"no Endpoints node", false}, {"Endpoints without children", true}};
    LoadPlain();
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        RemoveEndpoints();
        if (c.m_endpointsNode)
            CGlobalStore::Get().AddChild("Endpoints", "");
        // Handlers another component keeps under the address the service
        // never registered.
        const std::string address = CModuleHost::Fresh("unreg.never");
        // The component is created anew in each round and puts handlers under the very keys
        // Unregister clears, so they must disappear although the service did not add them.
        CTestComponent component;
        component.Listen(address, "IPC_SEND_HANDLERS");
        component.Listen(address, "IPC_PUBLISH_HANDLERS");
        Script().Clear();

        Service().Unregister(address);

        EXPECT_EQ(Names(Op::Unregister), std::vector<std::string> {address});
        EXPECT_FALSE(HasHandler("IPC_SEND_HANDLERS", address));
        EXPECT_FALSE(HasHandler("IPC_PUBLISH_HANDLERS", address));
        SPIDataStoreIterator root = CGlobalStore::Get();
        // Unregister neither creates a missing Endpoints node nor removes an empty one.
        EXPECT_EQ(root.Find("Endpoints") != root.End(), c.m_endpointsNode);
    }
}

TEST_F(RegistrationUnregisterTest, BusFailureLeavesHandlersAndRecord)
{
    const std::string address = CModuleHost::Fresh("unreg.refused");
    ASSERT_EQ(Load(CModuleHost::Subject(address, "SUBSCRIBED")), 0);
    // Only the next Unregister call is refused.
    Script().Fail(Op::Unregister, 1, CTransportScript::Throwing(BusRefusal()));

    EXPECT_THROW(Service().Unregister(address), CNXException);

    // The bus is asked first, and its exception leaves before anything local is removed, so the
    // address stays fully usable.
    EXPECT_TRUE(HasHandler("IPC_SEND_HANDLERS", address));
    EXPECT_TRUE(HasHandler("IPC_PUBLISH_HANDLERS", address));
    EXPECT_EQ(Endpoints(), (std::vector<CEndpointRecord> {{address, s_subscribed, "VARO"}}));
}
