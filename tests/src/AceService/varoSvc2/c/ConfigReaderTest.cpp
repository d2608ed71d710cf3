/*
 * Loads the service from small XML configurations and checks what was read from them in three
 * places: the register calls that reach a scripted bus, the endpoint list in the global store, and
 * the trace lines. The fixture installs the scripted transport, so a test can read back the calls
 * in order and make registrations throw. Tests that loop over cases load a new host for each case
 * and clear the script or the captures before the load, since these outlive a single case. Text
 * traced before the configured instance is known lands in m_systemTrace, later text in m_trace.
 */
#include "CModuleTest.h"

#include "CNXException.h"
#include "CScriptedTransport.h"
#include "datastore/CGlobalStore.h"

namespace
{
using EOp = CTransportScript::EOp;

class ConfigReaderTest : public CModuleTest
{
protected:
    struct CEndpoint
    {
        std::string m_name;
        std::string m_option;
    };

    // Copies the Name and RegOpt attributes of each child of the "Endpoints" node. A store without
    // that node gives an empty vector, so a caller has to assert the size before it indexes.
    static std::vector<CEndpoint> Endpoints()
    {
        std::vector<CEndpoint> endpoints;
        SPIDataStoreIterator root = CGlobalStore::Get();
        SPIDataStoreIterator list = root.Find("Endpoints");
        if (list == root.End())
            return endpoints;
        for (SPIDataStoreIterator e = list.FirstChild(); e != list.End(); e++)
            endpoints.push_back({e.GetAttribute("Name"), e.GetAttribute("RegOpt")});
        return endpoints;
    }

    // Holds the Register calls since the script was last cleared, refused ones included: two
    // refusals followed by a success count as three.
    std::vector<CTransportScript::CCall> Registrations() { return m_bus.Script().Calls(EOp::Register); }

    // Constructed with the fixture, hence in place before a test body loads a service.
    CScriptedTransportInstall m_bus;
};
} // namespace

TEST_F(ConfigReaderTest, SubjectItemsTakeTheLastFoundValue)
{
    struct CCase
    {
        const char* m_name;
        std::string m_subject; // with %A and %B for two fresh addresses
        // True when the address behind %B must win over the one behind %A, in the registration and
        // in the endpoint alike.
        bool m_addressIsB;
        std::string m_option;
        // The option as the bus receives it, where m_option is the text kept in the endpoint.
        // Standby="true" changes the number alone: UNIQUE goes from 8 to 0x108 and its text stays
        // UNIQUE.
        unsigned long m_value;
        std::vector<std::string> m_lines; // level-6 lines of the reader, in order
    };
    // An item given in more than one place is reported once for each place, and the last line
    // holds the value that counts. With Name="%A" and Topic="%B" both are traced and %B is
    // registered. LOAD_BALANCED and SHARED both arrive as 4, so the text comparison is what tells
    // them apart.
    const CCase cases[] = {
        {"Name attribute", R"(<Subject Name="%A" RegOpt="UNIQUE"/>)", false, "UNIQUE", 8,
         {"I found a Name attr:  %A", "I found a RegOpt attr:  UNIQUE"}},
        {"Topic attribute beats Name", R"(<Subject Name="%A" Topic="%B" RegOpt="LOCAL"/>)", true, "LOCAL", 64,
         {"I found a Name attr:  %A", "I found a Topic attr:  %B", "I found a RegOpt attr:  LOCAL"}},
        {"Topic child beats Name", R"(<Subject Name="%A" RegOpt="SUBSCRIBED"><Topic>%B</Topic></Subject>)", true,
         "SUBSCRIBED", 16, {"I found a Name attr:  %A", "I found a Name node:  %B", "I found a RegOpt attr:  SUBSCRIBED"}},
        {"RegOpt child only", R"(<Subject Name="%A"><RegOpt>LOAD_BALANCED</RegOpt></Subject>)", false,
         "LOAD_BALANCED", 4, {"I found a Name attr:  %A", "I found a RegOpt node:  LOAD_BALANCED"}},
        {"RegOpt child beats attribute", R"(<Subject Name="%A" RegOpt="UNIQUE"><RegOpt>SHARED</RegOpt></Subject>)",
         false, "SHARED", 4,
         {"I found a Name attr:  %A", "I found a RegOpt attr:  UNIQUE", "I found a RegOpt node:  SHARED"}},
        {"Standby attribute", R"(<Subject Name="%A" RegOpt="UNIQUE" Standby="true"/>)", false, "UNIQUE", 0x108,
         {"I found a Name attr:  %A", "I found a RegOpt attr:  UNIQUE", "I found a Standby attr:  true"}},
        {"Standby child beats attribute",
         R"(<Subject Name="%A" RegOpt="UNIQUE" Standby="true"><Standby>false</Standby></Subject>)", false, "UNIQUE", 8,
         {"I found a Name attr:  %A", "I found a RegOpt attr:  UNIQUE", "I found a Standby attr:  true",
          "I found a Standby node:  false"}},
        {"Standby false on another option", R"(<Subject Name="%A" RegOpt="SHARED" Standby="false"/>)", false,
         "SHARED", 4, {"I found a Name attr:  %A", "I found a RegOpt attr:  SHARED", "I found a Standby attr:  false"}},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        const std::string a = CModuleHost::Fresh("cfg");
        const std::string b = CModuleHost::Fresh("cfg");
        // The search restarts at the front after each replacement, so it ends only because the
        // addresses put in do not contain the marks. The configuration and the expected lines both
        // pass through here and thus carry the same addresses.
        auto fill = [&](std::string text) {
            for (auto [mark, value] : {std::pair<std::string, std::string> {"%A", a}, {"%B", b}})
                for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
                    text.replace(at, mark.size(), value);
            return text;
        };
        CModuleHost host;
        // Cleared right before the load, so that the single registration and the lines counted
        // below belong to this case.
        m_bus.Script().Clear();
        m_systemTrace.Clear();
        ASSERT_EQ(host.Load(CModuleHost::ConfigXml(m_instance, fill(c.m_subject))), 0);

        const std::string address = c.m_addressIsB ? b : a;
        const auto registrations = Registrations();
        ASSERT_EQ(registrations.size(), 1U);
        EXPECT_EQ(registrations[0].m_name, address);
        EXPECT_EQ(registrations[0].m_option, c.m_value);
        const auto endpoints = Endpoints();
        // The list must hold this case's endpoint alone, without those of the cases before it.
        ASSERT_EQ(endpoints.size(), 1U);
        EXPECT_EQ(endpoints[0].m_name, address);
        EXPECT_EQ(endpoints[0].m_option, c.m_option);

        // The reader's scope was opened on "SystemTrace", before it read the
        // configured trace instance.
        std::vector<std::string> found;
        // The line about the trace instance shares the prefix but does not belong to the subject,
        // so it is left out.
        for (const CTraceRecord& record : m_systemTrace.Find("I found a ", 6))
            if (record.m_text.find("TraceInstance") == std::string::npos)
                found.push_back(record.m_text);
        std::vector<std::string> expected;
        for (const std::string& line : c.m_lines)
            expected.push_back(fill(line));
        // Comparing whole vectors makes a missing, an extra and a reordered line fail alike.
        EXPECT_EQ(found, expected);
    }
}

TEST_F(ConfigReaderTest, RegisterRetryDecidesTheAttempts)
{
    struct CCase
    {
        const char* m_name;
        // Pasted into the open start tag behind RegOpt, so a text that is not empty has to bring
        // the closing ">" of that tag itself.
        std::string m_retry; // attribute and child markup inside the subject
        int m_refusals;
        int m_initResult;
        std::size_t m_attempts;
    };
    // The load succeeds when the attempts exceed the refusals: with RegisterRetry 3 and two
    // refusals the third call goes through and init gives 0. In that case the attribute says 1,
    // which would have ended after the first refusal, so the result proves that the child's 3 is
    // used.
    const CCase cases[] = {
        {"absent means one attempt", "", 1, -1, 1},
        {"attribute 2", R"( RegisterRetry="2">)", 1, 0, 2},
        {"child beats attribute", R"( RegisterRetry="1"><RegisterRetry>3</RegisterRetry>)", 2, 0, 3},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        const std::string address = CModuleHost::Fresh("retry");
        std::string subject = "<Subject Name=\"" + address + "\" RegOpt=\"SUBSCRIBED\"";
        subject += c.m_retry.empty() ? "/>" : c.m_retry + "</Subject>";
        CModuleHost host;
        m_bus.Script().Clear();
        // The refusals must be in place before the load, because registration happens inside it.
        m_bus.Script().Fail(EOp::Register, c.m_refusals,
                            CTransportScript::Throwing(CNXException("bus", 0x2003, "refused")));
        EXPECT_EQ(host.Load(CModuleHost::ConfigXml(m_instance, subject)), c.m_initResult);
        EXPECT_EQ(Registrations().size(), c.m_attempts);
    }
}

// The configured Contact and Description name the client, in that order,
// before it does anything else.
TEST_F(ConfigReaderTest, ContactAndDescriptionNameTheClientFirst)
{
    const std::string address = CModuleHost::Fresh("named");
    ASSERT_EQ(LoadService(CModuleHost::Subject(address)), 0);
    // Without an operation as argument the calls of all kinds come back in their order, so index 0
    // is the very first thing the client did.
    const auto calls = m_bus.Script().Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].m_op, EOp::SetProgInfo);
    EXPECT_EQ(calls[0].m_name, "tests");
    EXPECT_EQ(calls[0].m_second, "module under test");
    EXPECT_EQ(m_bus.Script().Calls(EOp::SetProgInfo).size(), 1U);
    ASSERT_EQ(Registrations().size(), 1U);
    EXPECT_EQ(Registrations()[0].m_name, address);
}

// A subject without RegOpt stands between two good ones. Subjects are read and registered one by
// one: the first is already on the bus when the second fails, and the third is not even read, as
// the absent level-6 line for its name shows.
TEST_F(ConfigReaderTest, SubjectsRegisterInOrderUntilOneFails)
{
    const std::string first = CModuleHost::Fresh("first");
    const std::string second = CModuleHost::Fresh("second");
    const std::string third = CModuleHost::Fresh("third");
    // The second subject has no option: RegisterImpl refuses it.
    EXPECT_EQ(LoadService(CModuleHost::Subject(first) + "<Subject Name=\"" + second + "\"/>" +
                          CModuleHost::Subject(third)),
              -1);
    const auto registrations = Registrations();
    ASSERT_EQ(registrations.size(), 1U);
    EXPECT_EQ(registrations[0].m_name, first);
    EXPECT_EQ(m_systemTrace.Find("Caught CNXException: varoSvc::Register(): <>:  not a valid register option", 1).size(),
              1U);
    EXPECT_EQ(m_systemTrace.Find("I found a Name attr:  " + second, 6).size(), 1U);
    EXPECT_EQ(m_systemTrace.Find("I found a Name attr:  " + third, 6).size(), 0U);
}

TEST_F(ConfigReaderTest, AStandbyTheSubjectCannotHaveEndsTheConfiguration)
{
    struct CCase
    {
        const char* m_name;
        std::string m_items; // of the refused subject, %A its address
        std::string m_line;  // the refusal, %A its address
    };
    // The value is compared with regard to case, so "TRUE" is refused like "yes". The third case
    // has a valid value and fails on its option; Standby="false" together with SHARED is accepted,
    // as the test of the subject items shows.
    const CCase cases[] = {
        {"not a truth value", R"(RegOpt="UNIQUE" Standby="yes")",
         R"(Subject "%A": Standby="yes" is neither "true" nor "false")"},
        {"spelled otherwise", R"(RegOpt="UNIQUE" Standby="TRUE")",
         R"(Subject "%A": Standby="TRUE" is neither "true" nor "false")"},
        {"not UNIQUE", R"(RegOpt="SHARED" Standby="true")",
         R"(Subject "%A": Standby="true" is for UNIQUE subjects only, and its RegOpt is SHARED)"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        const std::string before = CModuleHost::Fresh("before");
        const std::string refused = CModuleHost::Fresh("refused");
        auto fill = [&refused](std::string text) {
            for (auto at = text.find("%A"); at != std::string::npos; at = text.find("%A"))
                text.replace(at, 2, refused);
            return text;
        };
        CModuleHost host;
        m_bus.Script().Clear();
        m_systemTrace.Clear();
        // The good subject in front makes the count below meaningful: a configuration that failed
        // before any subject was read would register nothing at all.
        EXPECT_EQ(host.Load(CModuleHost::ConfigXml(m_instance, CModuleHost::Subject(before) + "<Subject Name=\"" +
                                                                   refused + "\" " + c.m_items + "/>")),
                  -1);
        const auto registrations = Registrations();
        ASSERT_EQ(registrations.size(), 1U) << "the subject before it is registered, the refused one is not";
        EXPECT_EQ(registrations[0].m_name, before);
        EXPECT_EQ(m_systemTrace.Find(fill(c.m_line), 1).size(), 1U) << fill(c.m_line);
    }
}

// Looks for the scope of varoSvc::RegisterImpl, which opens after the reader has read the trace
// instance. With a configured name it must appear in m_trace, without one in m_systemTrace.
TEST_F(ConfigReaderTest, TraceInstanceNamesTheLaterScopes)
{
    struct CCase
    {
        const char* m_name;
        bool m_configured;
    };
    for (const CCase& c : {CCase {"configured", true}, CCase {"absent", false}})
    {
        SCOPED_TRACE(c.m_name);
        CModuleHost host;
        m_systemTrace.Clear();
        m_trace.Clear();
        ASSERT_EQ(host.Load(CModuleHost::ConfigXml(c.m_configured ? m_instance : std::string(),
                                                   CModuleHost::Subject(CModuleHost::Fresh("ti")))),
                  0);
        const CTraceCapture& later = c.m_configured ? m_trace : m_systemTrace;
        bool registerScope = false;
        // One record with that scope is enough; its text and level do not matter.
        for (const CTraceRecord& record : later.Records())
            registerScope = registerScope || record.m_scope.find("varoSvc::RegisterImpl") != std::string::npos;
        EXPECT_TRUE(registerScope);
        // The reader's own scope keeps the name it was opened with.
        EXPECT_EQ(m_systemTrace.Find("I found a TraceInstance name: " + m_instance, 6).size(),
                  c.m_configured ? 1U : 0U);
    }
}
