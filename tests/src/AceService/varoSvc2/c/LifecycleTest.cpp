/*
 * Takes the service object through its life: built by the module's factory, configured by init,
 * stopped by fini and freed by the deleter that the factory hands out. The tests check what each
 * stage leaves behind, above all that a failed init leaves no receive thread and no handler
 * pointing at the deleted object, and that fini ends the thread even if its purge throws. Where a
 * host loads the service, it drives these calls itself; some tests make them by hand to reach
 * orders that a host does not produce. What the service did is read from the trace, the name
 * service and the global store, which can be asked without the object.
 */
#include "CModuleTest.h"

#include "CNXException.h"
#include "IFunc.h"
#include "IIPCSvc.h"
#include "datastore/CGlobalStore.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CNXMessage.h"

#include <ace/Service_Object.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

namespace
{
using MessageServices = DispatchSvcTypenames<KVString, int, CNXMessage&>;

// True while a send handler is registered under the address. After a failed init this has to be
// false, since the handler would refer to an object that no longer exists.
bool HasSendHandler(const std::string& address)
{
    return MessageServices::GetNameMgr()->GetKeyMgr("IPC_SEND_HANDLERS")->HasKey(address);
}

// Sets or unsets SITE_NAME for one test and restores it afterwards.
class CSiteName
{
public:
    // The old value is copied into a string before the variable changes, because the text that
    // getenv points to may not survive setenv. No value removes the variable, whereas an empty
    // string sets it to empty; the two are separate cases for the service.
    explicit CSiteName(const std::optional<std::string>& value)
    {
        if (const char* old = std::getenv("SITE_NAME"))
            m_saved = old;
        if (value)
            ::setenv("SITE_NAME", value->c_str(), 1);
        else
            ::unsetenv("SITE_NAME");
    }
    ~CSiteName()
    {
        if (m_saved)
            ::setenv("SITE_NAME", m_saved->c_str(), 1);
        else
            ::unsetenv("SITE_NAME");
    }

private:
    // Without a value when SITE_NAME was not set before; the destructor then removes the variable
    // again and does not leave it set to an empty string.
    std::optional<std::string> m_saved;
};

class LifecycleTest : public CModuleTest
{
};
} // namespace

TEST_F(LifecycleTest, FactoryWithoutDeleterAddressStillBuildsTheObject)
{
    const CModuleHost::Factory make = CModuleHost::ModuleFactory();
    // The argument is where the factory stores its deleter. Null is allowed: the object is built
    // and no deleter is handed out.
    ACE_Service_Object* withoutDeleter = make(nullptr);
    ASSERT_NE(withoutDeleter, nullptr);

    CModuleHost::Deleter deleter = nullptr;
    ACE_Service_Object* withDeleter = make(&deleter);
    ASSERT_NE(withDeleter, nullptr);
    ASSERT_NE(deleter, nullptr);

    // Cleared after both objects were built, so the records below come from the three deleter
    // calls.
    m_systemTrace.Clear();
    // The deleter handed out with the second object frees the first one too, and it accepts null.
    deleter(withoutDeleter);
    deleter(withDeleter);
    deleter(nullptr);
    // Destruction writes scopes and nothing else.
    const auto records = m_systemTrace.Records();
    // An empty capture would let the loop below pass without checking anything.
    EXPECT_FALSE(records.empty());
    for (const CTraceRecord& record : records)
        EXPECT_TRUE(record.m_text == "entry" || record.m_text == "exit") << record.m_scope << ": " << record.m_text;
}

TEST_F(LifecycleTest, SiteNameCheckOnlyInforms)
{
    const std::string warning =
        "SITE_NAME environment varialbe is not defined! VARO addresses may not be resolved correctly.";
    struct CCase
    {
        const char* m_name;
        std::optional<std::string> m_value;
        long m_level;
        std::string m_text;
    };
    // Unset and empty give the same warning, and a name gives the level-3 line instead. The load
    // succeeds in all three cases.
    const CCase cases[] = {
        {"unset", std::nullopt, 1, warning},
        {"empty", std::string(), 1, warning},
        {"set", std::string("siteA"), 3, "Using Site Name siteA"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        // Set before the load, as init looks at the variable. Being declared before the host, it
        // is also restored after the host is gone.
        CSiteName site(c.m_value);
        CModuleHost host;
        m_systemTrace.Clear();
        ASSERT_EQ(host.Load(CModuleHost::ConfigXml(m_instance, CModuleHost::Subject(CModuleHost::Fresh("site")))), 0);
        const auto lines = m_systemTrace.Find(c.m_text, c.m_level);
        ASSERT_EQ(lines.size(), 1U);
        // Find matches fragments, so the whole text is compared here.
        EXPECT_EQ(lines[0].m_text, c.m_text);
        EXPECT_NE(lines[0].m_scope.find("varoSvc::init()"), std::string::npos);
        // The two messages exclude each other: whichever was expected above, the other must not
        // appear at any level.
        EXPECT_TRUE(m_systemTrace.Find(c.m_level == 1 ? "Using Site Name" : "SITE_NAME environment").empty());
    }
}

TEST_F(LifecycleTest, InitStartsTheReceiveThreadAndFiniStopsIt)
{
    ASSERT_EQ(LoadService(CModuleHost::Subject(CModuleHost::Fresh("life"))), 0);
    // This line comes from the new thread and has to be waited for. The lines after Remove can
    // simply be counted, because Remove returns after that thread has ended.
    EXPECT_TRUE(WaitForLines("varoSvc notification thread starting up", 10));
    m_host.Remove();
    EXPECT_EQ(Lines("svc thread exiting...", 10), 1U);
    EXPECT_EQ(Lines("waiting for svc task thread...", 6), 1U);
    EXPECT_EQ(Lines("varoSvc orderly shutdown", 10), 1U);
}

// A handler of another component whose owner check fails: any purge of the
// CNXMessage name services meets it and throws, which is how fini's guarded
// block can fail at its first step.
class CFailingOwnerCheck : public IFuncRA<int, CNXMessage&>
{
public:
    int Invoke(CNXMessage&) override { return 0; }
    bool IsOwner(const void*) override { throw CNXException("owner check", 3, "cannot tell its owner"); }
    // The copy throws in the same way, so it makes no difference whether the purge asks this
    // object or a clone.
    IFuncRA<int, CNXMessage&>* Clone() override { return new CFailingOwnerCheck; }
    std::ostream& Print(std::ostream& out) override { return out; }
};

TEST_F(LifecycleTest, FiniStopsTheReceiveThreadAlsoWhenItsGuardedBlockFailsFirst)
{
    const KVString dispatcher = CModuleHost::Fresh("LifecycleTest.failing");
    CFailingOwnerCheck failing;
    // Must be registered before fini runs, because the purge there has to run into it.
    MessageServices::GetNameMgr()->AddHandler(failing, dispatcher, "k", "", 0);
    ASSERT_EQ(LoadService(CModuleHost::Subject(CModuleHost::Fresh("life.fail"))), 0);
    EXPECT_TRUE(WaitForLines("varoSvc notification thread starting up", 10));

    m_host.Remove(); // returns only once the receive thread has ended
    // Taken out by dispatcher and key, since a purge by owner would throw again. Left in place, it
    // would disturb the purge of each later service in this process.
    MessageServices::GetNameMgr()->RemoveHandler(dispatcher, "k", "");

    // The failure is reported once. The two lines below then show that the thread still ended and
    // that fini still came to its last step.
    EXPECT_EQ(Lines(", caught CNXException: owner check: cannot tell its owner (code 3)", 1), 1U);
    EXPECT_EQ(Lines("svc thread exiting...", 10), 1U);
    EXPECT_EQ(Lines("varoSvc orderly shutdown", 10), 1U);
}

TEST_F(LifecycleTest, ConfigurationFailuresFailInitWithoutThread)
{
    // The same subject goes into each case, so the failure comes from the item that is absent or
    // too small.
    const std::string subject = "<Subjects><Subject Name=\"x.y\" RegOpt=\"SUBSCRIBED\"/></Subjects>";
    const std::string contact = "<Contact>c</Contact>";
    const std::string description = "<Description>d</Description>";
    struct CCase
    {
        const char* m_name;
        std::string m_items;
        std::string m_error; // what the level-1 line carries after "Caught CNXException: "
    };
    // The refused buffer size becomes the code of the error, which is unsigned: 254 stays 254,
    // while -3 wraps around to 18446744073709551613 where unsigned long has 64 bits. Computing
    // that text from -3L keeps the expectation right for other widths as well.
    const CCase cases[] = {
        {"no Contact", description + "<ReceiveBuffer>1024</ReceiveBuffer>", ": Contact node not found (code 0)"},
        {"no Description", contact + "<ReceiveBuffer>1024</ReceiveBuffer>", ": Description node not found (code 0)"},
        {"no ReceiveBuffer", contact + description, ": ReceiveBuffernode not found (code 0)"},
        {"ReceiveBuffer 254", contact + description + "<ReceiveBuffer>254</ReceiveBuffer>",
         ": expected ReceiveBuffer attribute for varoSvc node to be >= 255 (code 254)"},
        {"ReceiveBuffer negative", contact + description + "<ReceiveBuffer>-3</ReceiveBuffer>",
         ": expected ReceiveBuffer attribute for varoSvc node to be >= 255 (code " +
             std::to_string(static_cast<unsigned long>(-3L)) + ")"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        CModuleHost host;
        m_systemTrace.Clear();
        m_trace.Clear();
        EXPECT_EQ(host.Load("<varoSvc><TraceInstance>" + m_instance + "</TraceInstance>" + c.m_items + subject +
                            "</varoSvc>"),
                  -1);
        // The line is looked for in the system trace even though the configuration names a trace
        // instance.
        const auto lines = m_systemTrace.Find("Caught CNXException: ", 1);
        ASSERT_EQ(lines.size(), 1U);
        // With position 0, rfind can match at the start only, so this checks that the text begins
        // with the prefix.
        EXPECT_EQ(lines[0].m_text.rfind("Caught CNXException: ", 0), 0U) << lines[0].m_text;
        EXPECT_NE(lines[0].m_text.find("varoSvc::varoConfig()"), std::string::npos) << lines[0].m_text;
        EXPECT_NE(lines[0].m_text.find(c.m_error), std::string::npos) << lines[0].m_text;
        EXPECT_EQ(Lines("varoSvc notification thread starting up", 10), 0U);
        EXPECT_FALSE(HasSendHandler("x.y"));
    }
}

TEST_F(LifecycleTest, ReceiveBufferOf255IsAccepted)
{
    // The smallest size that is accepted; with the refused 254 above, the limit is pinned from
    // both sides.
    EXPECT_EQ(m_host.Load(CModuleHost::ConfigXml(m_instance, CModuleHost::Subject(CModuleHost::Fresh("rb")), "255")), 0);
}

TEST_F(LifecycleTest, ConfigurationManagerFailureFailsInit)
{
    struct CCase
    {
        const char* m_name;
        std::string m_arguments;
    };
    // One case names a file that does not exist, the other passes no -f and thus no file at all.
    const CCase cases[] = {
        {"missing file", "-f " + m_host.Directory() + "/absent.xml"},
        {"no -f", "-n varoSvc"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        CModuleHost host;
        m_systemTrace.Clear();
        EXPECT_EQ(host.LoadWithArguments(c.m_arguments), -1);
        EXPECT_EQ(m_systemTrace.Find("Caught CNXException: ", 1).size(), 1U);
        EXPECT_TRUE(m_systemTrace.Find("varoSvc notification thread starting up").empty());
        // The support handlers must not even have been started when the configuration cannot be
        // read.
        for (const CTraceRecord& record : m_systemTrace.Records())
            EXPECT_EQ(record.m_scope.find("varoSvcSupportHandlers::init()"), std::string::npos);
    }
}

// A bus URL that names no transport: the client's constructor fails,
// GetCVARO writes the error's report at level 1 and passes it on, and init
// fails before its thread starts.
TEST_F(LifecycleTest, ClientThatCannotBeMadeFailsInit)
{
    CModuleHost host;
    // Has to come before the load, because the client is made during init.
    host.SetBusUrl("nowhere://bus");
    const std::string address = CModuleHost::Fresh("never");
    EXPECT_EQ(host.Load(CModuleHost::ConfigXml(m_instance, CModuleHost::Subject(address))), -1);
    std::vector<CTraceRecord> reports;
    // The error is passed on and may be traced in other scopes too, so only the records of
    // GetCVARO count.
    for (const CTraceRecord& record : m_trace.Find("no transport for the bus URL \"nowhere://bus\"", 1))
        if (record.m_scope.find("varoSvc::GetCVARO()") != std::string::npos)
            reports.push_back(record);
    ASSERT_EQ(reports.size(), 1U) << "the client's error, reported where the client is made";
    EXPECT_NE(reports[0].m_text.find("(code "), std::string::npos) << reports[0].m_text;
    EXPECT_EQ(m_systemTrace.Find("Caught CNXException: ", 1).size(), 1U);
    EXPECT_TRUE(m_trace.Find("varoSvc notification thread starting up").empty());
    EXPECT_FALSE(HasSendHandler(address));
}

TEST_F(LifecycleTest, FailedInitLeavesNoHandlerOfTheDeletedObject)
{
    // The first subject registers, the second fails; ACE then deletes the
    // object without fini, so nothing may still point at it.
    const std::string first = CModuleHost::Fresh("kept");
    const std::string third = CModuleHost::Fresh("unread");
    // The lower-case option is what makes the second subject fail; the third is there to show that
    // reading stops.
    EXPECT_EQ(LoadService(CModuleHost::Subject(first) + CModuleHost::Subject(CModuleHost::Fresh("bad"), "unique") +
                          CModuleHost::Subject(third)),
              -1);
    EXPECT_FALSE(HasSendHandler(first));
    EXPECT_FALSE(HasSendHandler(third));
    CNXMessage message("", first, "", "after the failure");
    // Asks once more by way of a real dispatch: a handler that had stayed behind would be called
    // on the deleted object here.
    EXPECT_EQ(CTestComponent::Dispatch("IPC_SEND_HANDLERS", first, message), DISPATCH_NO_HANDLER);
}

TEST_F(LifecycleTest, FiniAfterFailedInitReturnsAtOnce)
{
    // ACE never calls fini after a failed init; a host of its own may.
    const CModuleHost::Factory make = CModuleHost::ModuleFactory();
    CModuleHost::Deleter deleter = nullptr;
    ACE_Service_Object* object = make(&deleter);
    ASSERT_NE(object, nullptr);
    char argument[] = "-n";
    char* argv[] = {argument, nullptr};
    // One argument and no -f: the configuration fails, so no receive thread exists when fini is
    // called.
    EXPECT_EQ(object->init(1, argv), -1);
    m_systemTrace.Clear();
    EXPECT_EQ(object->fini(), 0);
    // fini takes its usual path and writes its usual lines; with no thread running, the wait ends
    // at once.
    EXPECT_EQ(m_systemTrace.Find("waiting for svc task thread...", 6).size(), 1U);
    EXPECT_EQ(m_systemTrace.Find("varoSvc orderly shutdown", 10).size(), 1U);
    EXPECT_TRUE(m_systemTrace.Find("caught", 1).empty());
    // The object was made by hand and belongs to no host, so the test has to free it.
    deleter(object);
}

TEST_F(LifecycleTest, OneClientServesTheWholeService)
{
    // Full peer names carry the client's name: equal names, one client.
    ASSERT_EQ(LoadService(CModuleHost::Subject(CModuleHost::Fresh("p1"), "PARTIAL_PEER") +
                          CModuleHost::Subject(CModuleHost::Fresh("p2"), "PARTIAL_PEER")),
              0);
    SPIDataStoreIterator endpoints = CGlobalStore::Get().Find("Endpoints");
    std::vector<std::string> clients;
    for (SPIDataStoreIterator e = endpoints.FirstChild(); e != endpoints.End(); e++)
    {
        const std::string name = e.GetAttribute("Name"); // _PEER.<site>.<client>.<name>
        // Finds the third dot. In "_PEER.s.c.n" the dots are at 5, 7 and 9, so the first 9
        // characters, "_PEER.s.c", are kept: everything up to the client, without the name that
        // differs between the two subjects.
        const auto third = name.find('.', name.find('.', name.find('.') + 1) + 1);
        clients.push_back(name.substr(0, third));
    }
    ASSERT_EQ(clients.size(), 2U);
    EXPECT_EQ(clients[0], clients[1]);
}

TEST_F(LifecycleTest, EveryUseOfTheClientAfterFiniIsRefusedWithoutNewClient)
{
    // A caller that holds the object itself, not the purged handlers: a new
    // client made for it would be a bus connection nothing announces or deletes.
    const std::string config = m_host.Directory() + "/manual.xml";
    {
        // The enclosing block ends the stream, which writes the file out before init reads it.
        std::ofstream file(config);
        file << CModuleHost::ConfigXml(m_instance, CModuleHost::Subject(CModuleHost::Fresh("manual")));
    }
    const CModuleHost::Factory make = CModuleHost::ModuleFactory();
    CModuleHost::Deleter deleter = nullptr;
    ACE_Service_Object* object = make(&deleter);
    ASSERT_NE(object, nullptr);
    std::string flag = "-f";
    std::string path = config;
    // init takes writable char pointers, so the arguments point into strings that live until the
    // end of the test.
    char* argv[] = {flag.data(), path.data(), nullptr};
    ASSERT_EQ(object->init(2, argv), 0);
    ASSERT_EQ(object->fini(), 0);

    // The cast leaves the address unchanged. That is right only as long as the bases form a single
    // chain; with a second base the pointer might need an adjustment that this cast does not make.
    IIPCSvc* service = reinterpret_cast<IIPCSvc*>(object); // one line of single bases
    struct CCase
    {
        const char* m_name;
        std::function<void()> m_use;
    };
    const CCase cases[] = {
        {"Send",
         [service] {
             CNXMessage message("", "anywhere", "", "late");
             service->Send(message);
         }},
        {"Register", [service] { service->Register(CModuleHost::Fresh("late"), "SUBSCRIBED"); }},
        {"Unregister", [service] { service->Unregister("anywhere"); }},
        {"NameCompare", [service] { service->NameCompare("anywhere", "anywhere"); }},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        try
        {
            c.m_use();
            ADD_FAILURE() << "no exception";
        }
        catch (CNXException& error)
        {
            // Code 0 and this text identify the refusal by the service itself, as opposed to an
            // error of the bus. An exception of another type is not caught here and fails the
            // test.
            EXPECT_EQ(error.GetErrorCode(), 0U);
            EXPECT_EQ(error.GetErrorMessage(), "the service is stopped: its messaging client is gone");
        }
    }
    // Comes last, because the cases call into the same object through service; fini has stopped it
    // but not freed it.
    deleter(object);
}
