/*
 * Drives registration through a service on a scripted bus, either from configured subjects at load
 * time or by calling Register on the running service. The tests then compare what the registration
 * left behind: bus calls, send and publish handlers, the environment entry, the Endpoint record
 * and trace lines. Records and environment entries belong to the process and can outlast a
 * service, so tests use fresh names, and table tests that load a service per case clear the store
 * first and stop the service afterwards. Bus failures must be scripted before the load or call
 * that is to meet them.
 */
#include "RegistrationFixture.h"

#include <cstdlib>
#include <vector>

namespace
{
class RegistrationTest : public CRegistrationTest
{
protected:
    // <Subject Name=.. RegOpt=.. [Env=..] [RegisterRetry=..]/>
    static std::string Subject(const std::string& address, const std::string& option, const std::string& env,
                               const std::string& retry)
    {
        // Empty env or retry leaves the attribute out altogether, so a missing retry count can be
        // tested apart from "0". The values are inserted without XML escaping and must not hold
        // quotes or ampersands.
        std::string xml = "<Subject Name=\"" + address + "\" RegOpt=\"" + option + "\"";
        if (!env.empty())
            xml += " Env=\"" + env + "\"";
        if (!retry.empty())
            xml += " RegisterRetry=\"" + retry + "\"";
        return xml + "/>";
    }
};
} // namespace

TEST_F(RegistrationTest, OptionTextsGiveTheirBusValueAndAreRecordedAsPassed)
{
    struct CCase
    {
        const char* m_option;
        unsigned long m_value;
    };
    // SHARED and LOAD_BALANCED share the value 0x04, so only the recorded text tells them apart.
    // PEER is 0x12, which includes the 0x10 of SUBSCRIBED.
    const CCase cases[] = {{"UNIQUE", 0x08}, {"SUBSCRIBED", 0x10}, {"SHARED", 0x04}, {"LOAD_BALANCED", 0x04},
                           {"LOCAL", 0x40},  {"PEER", 0x12}};
    LoadPlain();
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_option);
        // Drops the calls of the previous case; otherwise the count of one would hold for the
        // first option only.
        Script().Clear();
        const std::string address = CModuleHost::Fresh("reg.option");
        Service().Register(address, c.m_option);

        const auto calls = Script().Calls(Op::Register);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].m_name, address);
        EXPECT_EQ(calls[0].m_option, c.m_value);
        // A new name is appended, so its record is the last one. It must hold the option text and
        // not the numeric bus value.
        EXPECT_EQ(Endpoints().back(), (CEndpointRecord {address, c.m_option, "VARO"}));
        EXPECT_EQ(Lines("Registered VARO name <" + address + "> with option <" + c.m_option + "> Env=<>", 3).size(),
                  1u);
    }
}

TEST_F(RegistrationTest, InvalidOptionTextIsRefusedBeforeAnythingHappens)
{
    // The text must match exactly: other case, a trailing space, an empty text and a combination
    // of two valid options are all refused.
    const char* const texts[] = {"unique", "Unique", "UNIQUE ", "", "UNIQUE|LOCAL"};
    LoadPlain();
    // LoadPlain has left a record of its own, so the test compares counts instead of expecting an
    // empty store.
    const std::size_t recordsBefore = Endpoints().size();
    for (const char* text : texts)
    {
        SCOPED_TRACE(std::string("<") + text + ">");
        const std::string address = CModuleHost::Fresh("reg.invalid");
        try
        {
            Service().Register(address, text);
            ADD_FAILURE() << "no exception";
        }
        catch (const CNXException& error)
        {
            EXPECT_EQ(error.GetErrorContext(), "varoSvc::Register()");
            EXPECT_EQ(error.GetErrorCode(), 0u);
            EXPECT_EQ(error.GetErrorMessage(), std::string("<") + text + ">:  not a valid register option");
        }
        EXPECT_TRUE(Script().Calls(Op::Register).empty());
        EXPECT_FALSE(HasHandler("IPC_SEND_HANDLERS", address));
        EXPECT_FALSE(HasHandler("IPC_PUBLISH_HANDLERS", address));
    }
    EXPECT_EQ(Endpoints().size(), recordsBefore);
}

TEST_F(RegistrationTest, InvalidConfiguredOptionFailsTheStart)
{
    // The option is checked before the bus is asked, so the start fails with no Register call and
    // no record.
    EXPECT_EQ(Load(CModuleHost::Subject(CModuleHost::Fresh("reg.invalid"), "unique")), -1);
    EXPECT_TRUE(Script().Calls(Op::Register).empty());
    EXPECT_TRUE(Endpoints().empty());
}

TEST_F(RegistrationTest, HandlersCarryMessagesOfTheAddressToTheBus)
{
    const std::string address = CModuleHost::Fresh("reg.handlers");
    ASSERT_EQ(Load(CModuleHost::Subject(address, "SHARED")), 0);

    struct CCase
    {
        const char* m_dispatcher;
        Op m_op;
    };
    const CCase cases[] = {{"IPC_SEND_HANDLERS", Op::SendAsync}, {"IPC_PUBLISH_HANDLERS", Op::Publish}};
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_dispatcher);
        Script().Clear();
        // The destination differs from the registered address on purpose: the handler is found by
        // the address, but the message must go out to its own destination.
        const std::string destination = CModuleHost::Fresh("reg.handlers.to");
        CNXMessage message(address, destination, "", "hello");
        EXPECT_EQ(CTestComponent::Dispatch(c.m_dispatcher, address, message), 0);
        const auto calls = Script().Calls(c.m_op);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].m_name, destination);
        // The recorded message is optional; the assertion ends the test before the next line would
        // dereference an empty one.
        ASSERT_TRUE(calls[0].m_message.has_value());
        EXPECT_EQ(calls[0].m_message->Contents(), "hello");
    }
}

TEST_F(RegistrationTest, EnvironmentEntryOutlivesTheServiceThatWroteIt)
{
    const std::string address = CModuleHost::Fresh("reg.env");
    const std::string variable = CModuleHost::Fresh("VARO_REG_ENV");
    ASSERT_EQ(Load(Subject(address, "UNIQUE", variable, "")), 0);

    // The variable name is fresh, so a value here can only come from this load and not from an
    // earlier test.
    const char* value = std::getenv(variable.c_str());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), address);
    EXPECT_EQ(Lines("putenv on:<" + variable + "=" + address + ">", 3).size(), 1u);
    EXPECT_EQ(Lines("Registered VARO name <" + address + "> with option <UNIQUE> Env=<" + variable + ">", 3).size(),
              1u);

    // The process environment keeps pointing at the text the service gave it.
    StopService();
    // Looked up again after the service is gone: the entry must still exist, and its text must
    // still be readable and unchanged.
    value = std::getenv(variable.c_str());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), address);
}

TEST_F(RegistrationTest, EmptyEnvironmentNameWritesNoEntry)
{
    const std::string address = CModuleHost::Fresh("reg.noenv");
    ASSERT_EQ(Load(CModuleHost::Subject(address, "SUBSCRIBED")), 0);
    EXPECT_TRUE(Lines("putenv on:<", 3).empty());
    EXPECT_EQ(Lines("Registered VARO name <" + address + "> with option <SUBSCRIBED> Env=<>", 3).size(), 1u);
}

TEST_F(RegistrationTest, EnvironmentNameTheProcessRefusesIsReportedNotClaimed)
{
    const std::string address = CModuleHost::Fresh("reg.badenv");
    // A variable name cannot hold "=", because the first one ends the name: the joined text would
    // set BAD to "NAME=" plus the address. The load still returns 0.
    ASSERT_EQ(Load(Subject(address, "SUBSCRIBED", "BAD=NAME", "")), 0);
    EXPECT_TRUE(Lines("putenv on:<", 3).empty()) << "a failed entry is not traced as made";
    EXPECT_EQ(Lines("putenv failed on:<BAD=NAME=" + address + ">", 1).size(), 1u);
    EXPECT_EQ(Lines("Registered VARO name <" + address + ">", 3).size(), 1u) << "the registration goes on";
}

TEST_F(RegistrationTest, EachRegisteredNameHasOneRecordAndKeepsItsOption)
{
    // The bus keeps one registration per name: registering it again with
    // the same option is the same registration, with another it is refused.
    const std::string first = CModuleHost::Fresh("reg.record");
    const std::string second = CModuleHost::Fresh("reg.record");
    ASSERT_EQ(Load(CModuleHost::Subject(first, "SUBSCRIBED") + CModuleHost::Subject(second, "LOAD_BALANCED")), 0);
    // The refused call must leave the first record untouched, so the list below still shows
    // SUBSCRIBED for it.
    EXPECT_THROW(Service().Register(first, "SHARED"), CNXException);
    // Same name and same option: accepted without an exception and without a second record.
    Service().Register(second, "LOAD_BALANCED");

    const std::vector<CEndpointRecord> expected = {{first, "SUBSCRIBED", "VARO"}, {second, "LOAD_BALANCED", "VARO"}};
    EXPECT_EQ(Endpoints(), expected);
}

TEST_F(RegistrationTest, ConfiguredSubjectsLeaveOneRecordEachInConfigurationOrder)
{
    const std::string a = CModuleHost::Fresh("reg.batch");
    const std::string b = CModuleHost::Fresh("reg.batch");
    const std::string c = CModuleHost::Fresh("reg.batch");
    struct CCase
    {
        const char* m_name;
        std::vector<CEndpointRecord> m_before; // in the store before the start
        std::string m_subjects;
        bool m_refuseAfterFirst; // the bus refuses every Register after the first
        int m_loaded;
        std::vector<CEndpointRecord> m_after;
    };
    const std::string unique = "UNIQUE";
    // In the first case the repeated subject updates its record in place: a stays ahead of b but
    // shows LOAD_BALANCED. In the second, only the VARO record of a changes, and it keeps its
    // place although b is configured first; the OTHER record stays as it was. In the third, the
    // refusal of b ends the start, so c gets no record while that of a remains.
    const CCase cases[] = {
        {"a subject configured twice",
         {},
         Subject(a, "SHARED", "", "") + Subject(b, "SHARED", "", "") + Subject(a, "LOAD_BALANCED", "", ""),
         false,
         0,
         {{a, "LOAD_BALANCED", "VARO"}, {b, "SHARED", "VARO"}}},
        {"records made before the start",
         {{a, unique, "OTHER"}, {a, unique, "VARO"}},
         Subject(b, "SHARED", "", "") + Subject(a, "SUBSCRIBED", "", ""),
         false,
         0,
         {{a, unique, "OTHER"}, {a, "SUBSCRIBED", "VARO"}, {b, "SHARED", "VARO"}}},
        {"a subject the bus refuses",
         {},
         Subject(a, "SUBSCRIBED", "", "") + Subject(b, "UNIQUE", "", "1") + Subject(c, "SUBSCRIBED", "", ""),
         true,
         -1,
         {{a, "SUBSCRIBED", "VARO"}}},
    };
    for (const CCase& t : cases)
    {
        SCOPED_TRACE(t.m_name);
        // The store is shared by the whole process; without this the records of the previous case
        // would count as made before the start.
        CGlobalStore::Clear();
        Script().Clear();
        for (const CEndpointRecord& record : t.m_before)
            AddEndpoint(record.m_name, &record.m_regOpt, record.m_protocol);
        if (t.m_refuseAfterFirst)
        {
            // An action that does nothing uses up the first Register call, so the refusals
            // scripted next, without limit because of the -1, begin with the second.
            Script().Fail(Op::Register, 1, [] {});
            Script().Fail(Op::Register, -1, CTransportScript::Throwing(BusRefusal()));
        }

        EXPECT_EQ(m_host.Load(ConfigXml(t.m_subjects)), t.m_loaded);
        EXPECT_EQ(Endpoints(), t.m_after);
        StopService();
    }
}

TEST_F(RegistrationTest, BusRefusalsAreRetriedAsConfigured)
{
    struct CCase
    {
        const char* m_name;
        const char* m_option;
        const char* m_retry; // "" : no RegisterRetry item
        int m_refusals;      // -1: every attempt
        int m_attempts;
        // Each entry is the number of attempts still left after a refusal. With three attempts,
        // all refused, the lines say "2" and "1"; the last refusal has nothing left to announce.
        std::vector<std::string> m_counts; // of the level-2 lines, in order
        bool m_registered;
    };
    // Without a RegisterRetry item a unique name gets one attempt and a partial peer three. For
    // the partial peer "0" also gives three, while "1" really means one.
    const CCase cases[] = {
        {"unique, 3, always refused", "UNIQUE", "3", -1, 3, {"2", "1"}, false},
        {"unique, 3, accepted second", "UNIQUE", "3", 1, 2, {"2"}, true},
        {"unique, none, always refused", "UNIQUE", "", -1, 1, {}, false},
        {"unique, 1, always refused", "UNIQUE", "1", -1, 1, {}, false},
        {"partial peer, none, always refused", "PARTIAL_PEER", "", -1, 3, {"2", "1"}, false},
        {"partial peer, 0, accepted third", "PARTIAL_PEER", "0", 2, 3, {"2", "1"}, true},
        {"partial peer, 1, always refused", "PARTIAL_PEER", "1", -1, 1, {}, false},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        CGlobalStore::Clear();
        Script().Clear();
        // The lines are compared as a complete list below, so those of earlier cases must go.
        m_trace.Clear();
        Script().Fail(Op::Register, c.m_refusals, CTransportScript::Throwing(BusRefusal()));
        const std::string address = CModuleHost::Fresh("reg.retry");
        const std::string variable = CModuleHost::Fresh("VARO_REG_RETRY");

        const int loaded = m_host.Load(ConfigXml(Subject(address, c.m_option, variable, c.m_retry)));

        EXPECT_EQ(loaded, c.m_registered ? 0 : -1);
        EXPECT_EQ(static_cast<int>(Script().Calls(Op::Register).size()), c.m_attempts);
        std::vector<std::string> expected;
        for (const std::string& count : c.m_counts)
            expected.push_back("CVARO::Register threw an exception, we will try " + count +
                               " more times:" + BusRefusal().ReportErrorMessage());
        EXPECT_EQ(Lines("CVARO::Register threw an exception", 2), expected);
        // The name is taken from the bus calls, not from the configuration, because a partial peer
        // is registered under a completed name. The last attempt is the one that may have
        // succeeded.
        const std::vector<std::string> registered = Names(Op::Register);
        ASSERT_FALSE(registered.empty());
        EXPECT_EQ(HasHandler("IPC_SEND_HANDLERS", registered.back()), c.m_registered);
        // Handlers, environment entry and record all depend on the bus accepting the name; after a
        // final refusal none of them may exist.
        EXPECT_EQ(std::getenv(variable.c_str()) != nullptr, c.m_registered);
        EXPECT_EQ(Endpoints().size(), c.m_registered ? 1u : 0u);
        StopService();
    }
}

TEST_F(RegistrationTest, ServicesStartedAndStoppedInQuickSuccessionAreNeverServedAfterDeletion)
{
    // Repeats because the outcome depends on timing: a reactor callback meant for a deleted
    // service would show up only in some rounds.
    for (int round = 0; round < 50; ++round)
    {
        ASSERT_EQ(m_host.Load(ConfigXml(CModuleHost::Subject(CModuleHost::Fresh("reg.churn")))), 0);
        // Unlike StopService, this does not end the event loop first, so the removal has to cope
        // with a reactor that is running.
        m_host.Remove(); // while the reactor runs, as a "remove" directive would
        // A start that fails is deleted at once, often at the same address.
        EXPECT_EQ(m_host.Load(ConfigXml(CModuleHost::Subject(CModuleHost::Fresh("reg.churn"), "unique"))), -1);
    }
}

TEST_F(RegistrationTest, NegativeRetryCountSkipsTheBusButRegistersEverythingElse)
{
    const std::string address = CModuleHost::Fresh("reg.skip");
    const std::string variable = CModuleHost::Fresh("VARO_REG_SKIP");
    // A count of -1 means no attempt at all, which is not a failure: the load returns 0, and
    // handlers, environment entry and record are made as after an accepted registration.
    ASSERT_EQ(Load(Subject(address, "UNIQUE", variable, "-1")), 0);

    EXPECT_TRUE(Script().Calls(Op::Register).empty());
    EXPECT_TRUE(HasHandler("IPC_SEND_HANDLERS", address));
    EXPECT_TRUE(HasHandler("IPC_PUBLISH_HANDLERS", address));
    const char* value = std::getenv(variable.c_str());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), address);
    EXPECT_EQ(Endpoints(), (std::vector<CEndpointRecord> {{address, "UNIQUE", "VARO"}}));
}
