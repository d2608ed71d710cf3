/*
 * Exercises a process-wide registry that maps a dispatcher name and a key to a handler for one
 * argument type, and runs that handler on the caller's argument. Tests register probe functors
 * that count their calls and live copies, dispatch to them, and then check results, key order and
 * the moment a copy is freed. Calls go through a name manager, which also hands out key managers
 * bound to one dispatcher. The threaded tests hold a handler open with promises while another
 * thread replaces, removes or purges it. Later tests compare an indexed key look-up with a plain
 * walk over the key list.
 */
#include "dispatch/DispatchSvc.h"

#include "CNXException.h"
#include "CThreadState.h"
#include "Func.h"
#include "KVException.h"
#include "messaging/CAddressRules.h"
#include "messaging/CNXMessage.h"
#include "platform/dispatch/DispatchTestHandlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using MsgSvc = DispatchSvcTypenames<KVString, int, CNXMessage&>;
using XmlSvc = DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>;
using XmlProbe = CProbeHandler<CNXXMLMsg2&>;

CNXMessage MakeMessage() { return CNXMessage("src", "dst", "reply", "contents"); }

// Also works for a dispatcher without handlers, which gives an empty list. The list is returned by
// value, so it stays as it was when the registry changes later.
std::list<KVString> Keys(const KVString& dispatcher)
{
    return *MsgSvc::GetNameMgr()->GetKeyMgr(dispatcher)->GetKeys();
}

// Each test works in a dispatcher and with keys of its own, since the name
// managers and aliases are process-wide.
class DispatchSvcTest : public ::testing::Test
{
protected:
    // Joins suite and test name with a dot, as in
    // "DispatchSvcTest.AddHandlerReplacesTheHandlerOfAKey". googletest gives null for the current
    // test when none is running, so the fixture must be created by the test runner.
    DispatchSvcTest()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dispatcher = std::string(info->test_suite_name()) + "." + info->name();
    }

    // No registration of one test outlives it.
    ~DispatchSvcTest() override
    {
        // A purge goes by owner address and by argument type, so each service needs its own call.
        // Handlers registered for an owner other than m_owner are not reached here.
        MsgSvc::PurgeNameMgr_vp(&m_owner);
        XmlSvc::PurgeNameMgr_vp(&m_owner);
    }

    // Aliases hold across dispatchers, so a plain "alias" used by two tests would collide; the
    // test's own name in front keeps them apart.
    KVString Key(const std::string& name) const { return m_dispatcher + "/" + name; }

    // Registers through a local functor that dies on return, so what stays in the registry is its
    // clone. Whatever the body captures by reference must live for as long as the handler can
    // still run.
    void Add(CMessageProbe::CProbe& probe, const void* owner, const KVString& key, CMessageProbe::Body body,
             const KVString& qualifier = "")
    {
        CMessageProbe handler(probe, owner, std::move(body));
        MsgSvc::GetNameMgr()->AddHandler(handler, m_dispatcher, key, qualifier, 0x8FFFFFFF);
    }

    // Makes a new message for each call, so a handler's changes to it are lost to the test; tests
    // that check them dispatch a message of their own.
    int Dispatch(const KVString& key)
    {
        CNXMessage message = MakeMessage();
        NXSmartPtr<MsgSvc::NameMgr> nameMgr = MsgSvc::GetNameMgr();
        return nameMgr->Dispatch(m_dispatcher, key, message);
    }

    // Also true for an alias, provided its target has a handler in this dispatcher.
    bool HasKey(const KVString& key) { return MsgSvc::GetNameMgr()->GetKeyMgr(m_dispatcher)->HasKey(key); }

public: // the table of ARepeatedKeySeesEveryChangeOfItsHandler points at them
    // Changes of one key's handler.
    void Replace(const KVString& key, CMessageProbe::CProbe& next)
    {
        // Returns 2 where the handler it replaces returns 1, so the result tells which of them
        // ran.
        Add(next, &m_owner, key, [](CNXMessage&) { return 2; });
    }
    // The probe is unused here and in the two purges below; it keeps the signatures alike, so that
    // one member pointer type fits them all.
    void Remove(const KVString& key, CMessageProbe::CProbe&) { MsgSvc::GetNameMgr()->RemoveHandler(m_dispatcher, key, ""); }
    void RemoveAndAddAgain(const KVString& key, CMessageProbe::CProbe& next)
    {
        // The key is absent for a moment between the two calls, unlike in Replace, which exchanges
        // the handler of an existing key.
        Remove(key, next);
        Replace(key, next);
    }
    void PurgeOwner(const KVString&, CMessageProbe::CProbe&) { MsgSvc::PurgeNameMgr_vp(&m_owner); }
    void PurgeOwnerElsewhere(const KVString&, CMessageProbe::CProbe&)
    {
        // The join completes the purge before the caller goes on, so the very next dispatch must
        // already see its effect.
        std::thread([this] { MsgSvc::PurgeNameMgr_vp(&m_owner); }).join();
    }

protected:

    KVString m_dispatcher;
    // Its address is the owner identity; the value is not used.
    int m_owner = 0;
};

int ReturnZero(CNXMessage&) { return 0; }

class COwner
{
public:
    int Handle(CNXMessage& message)
    {
        message.SetContents("handled by owner");
        return m_result;
    }
    int m_result = 11;
};

TEST_F(DispatchSvcTest, GetKeysListsRegistrationOrderAsTheCallersOwnCopy)
{
    CMessageProbe::CProbe probe;
    // The key order goes from a, b, c, unchanged by the replacement of b, to b, c after the
    // removal and to b, c, a at the end.
    for (const char* name : {"a", "b", "c"})
        Add(probe, &m_owner, name, ReturnZero);
    Add(probe, &m_owner, "b", ReturnZero); // replaced: keeps its place
    MsgSvc::GetNameMgr()->RemoveHandler(m_dispatcher, "a", "");
    Add(probe, &m_owner, "a", ReturnZero); // back at the end

    NXSmartPtr<std::list<KVString>> keys = MsgSvc::GetNameMgr()->GetKeyMgr(m_dispatcher)->GetKeys();
    EXPECT_EQ(*keys, (std::list<KVString> {"b", "c", "a"}));
    keys->clear();
    EXPECT_EQ(Keys(m_dispatcher), (std::list<KVString> {"b", "c", "a"}));
    EXPECT_TRUE(Keys(Key("never used")).empty());
}

TEST_F(DispatchSvcTest, DispatchHandsTheArgumentOverAndReturnsTheHandlersResult)
{
    struct Case
    {
        bool m_throughKeyMgr;
        int m_result;
    };
    // Zero and a negative number are among the results, so a handler's value has to come back as
    // it is and may not be read as a failure of the dispatch.
    for (const Case& c : {Case {false, 0}, Case {false, 42}, Case {true, -7}, Case {true, 0x1004}})
    {
        SCOPED_TRACE(testing::Message() << "key manager " << c.m_throughKeyMgr << ", result " << c.m_result);
        CMessageProbe::CProbe probe;
        Add(probe, &m_owner, "k", [&](CNXMessage& message) {
            message.SetContents("seen " + message.Destination());
            return c.m_result;
        });
        CNXMessage message = MakeMessage();
        // The name manager is told the dispatcher with each call, while the key manager is already
        // bound to it and needs the key alone.
        int result = c.m_throughKeyMgr ? MsgSvc::GetNameMgr()->GetKeyMgr(m_dispatcher)->Dispatch("k", message)
                                       : MsgSvc::GetNameMgr()->Dispatch(m_dispatcher, "k", message);
        EXPECT_EQ(result, c.m_result);
        EXPECT_EQ(message.Contents(), "seen dst");
        EXPECT_EQ(probe.m_calls, 1);
    }
}

TEST_F(DispatchSvcTest, AddHandlerKeepsAClonePastTheCallersFunctor)
{
    COwner owner;
    {
        // The functor ends with this block while owner lives on, so the dispatch below runs a
        // stored clone that still points to owner and returns its m_result of 11.
        FuncRA<COwner, int, CNXMessage&> handler(&owner, &COwner::Handle);
        MsgSvc::GetNameMgr()->GetKeyMgr(m_dispatcher)->AddHandler(handler, "title", "EDIT", "k", "group", 0x8FFFFFFF);
    }
    CNXMessage message = MakeMessage();
    EXPECT_EQ(MsgSvc::GetNameMgr()->GetKeyMgr(m_dispatcher)->Dispatch("k", message), 11);
    EXPECT_EQ(message.Contents(), "handled by owner");

    CMessageProbe::CProbe probe;
    Add(probe, &m_owner, "probe", ReturnZero);
    EXPECT_EQ(probe.m_liveCopies, 1) << "the registry keeps exactly one copy";
    MsgSvc::GetNameMgr()->RemoveHandler(m_dispatcher, "probe", "");
    EXPECT_EQ(probe.m_liveCopies, 0) << "removing frees the copy";
}

TEST_F(DispatchSvcTest, AddHandlerReplacesTheHandlerOfAKey)
{
    CMessageProbe::CProbe first, second;
    Add(first, &m_owner, "k", [](CNXMessage&) { return 1; });
    Add(second, &m_owner, "k", [](CNXMessage&) { return 2; });
    EXPECT_EQ(Dispatch("k"), 2);
    EXPECT_EQ(first.m_calls, 0);
    EXPECT_EQ(first.m_liveCopies, 0);
    EXPECT_EQ(Keys(m_dispatcher), (std::list<KVString> {"k"}));
}

TEST_F(DispatchSvcTest, RemoveHandlerRemovesOnlyAMatchingEntry)
{
    struct Case
    {
        const char* m_what;
        KVString m_dispatcher; // empty: the test's own
        KVString m_key;
        KVString m_qualifier;
        bool m_stillThere;
    };
    // The order counts: the first three rows must leave the handler in place for the last one,
    // which removes it. Dispatcher, key and qualifier have to agree before anything is removed.
    const Case cases[] = {
        {"absent key", "", "other", "q", true},
        {"other qualifier", "", "k", "", true},
        {"other dispatcher", "somewhere else", "k", "q", true},
        {"matching entry", "", "k", "q", false},
    };
    CMessageProbe::CProbe probe;
    Add(probe, &m_owner, "k", ReturnZero, "q");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_what);
        EXPECT_NO_THROW(MsgSvc::GetNameMgr()->RemoveHandler(c.m_dispatcher.empty() ? m_dispatcher : c.m_dispatcher,
                                                            c.m_key, c.m_qualifier));
        EXPECT_EQ(HasKey("k"), c.m_stillThere);
    }
    // The entry is gone by now, so this removal has nothing to do and must not throw.
    EXPECT_NO_THROW(MsgSvc::GetNameMgr()->GetKeyMgr(m_dispatcher)->RemoveHandler("k", "q"));
}

TEST_F(DispatchSvcTest, AbsentKeyRunsNothingAndReturnsNoHandler)
{
    CNXMessage message = MakeMessage();
    // Three ways to miss: an unknown key, a dispatcher that was not created, and an unknown key
    // asked of the key manager directly. They share one result code.
    EXPECT_EQ(Dispatch("absent"), DISPATCH_NO_HANDLER);
    EXPECT_EQ(MsgSvc::GetNameMgr()->Dispatch(m_dispatcher + " never created", "k", message), DISPATCH_NO_HANDLER);
    EXPECT_EQ(MsgSvc::GetNameMgr()->GetKeyMgr(m_dispatcher)->Dispatch("absent", message), DISPATCH_NO_HANDLER);
    EXPECT_FALSE(HasKey("absent"));

    // The same handle finds the dispatcher once someone creates it.
    CMessageProbe::CProbe probe;
    NXSmartPtr<MsgSvc::NameMgr> nameMgr = MsgSvc::GetNameMgr();
    // This miss goes through nameMgr before the dispatcher exists. If the handle kept the miss,
    // the dispatch after the registration would fail again instead of giving 6.
    EXPECT_EQ(nameMgr->Dispatch(m_dispatcher + " created later", "k", message), DISPATCH_NO_HANDLER);
    CMessageProbe handler(probe, &m_owner, [](CNXMessage&) { return 6; });
    MsgSvc::GetNameMgr()->AddHandler(handler, m_dispatcher + " created later", "k", "", 0);
    EXPECT_EQ(nameMgr->Dispatch(m_dispatcher + " created later", "k", message), 6);
}

// A functor whose Clone gives null. The registry stores a clone and not the caller's object, so it
// has nothing to keep from this one.
class CNoCloneHandler : public IFuncRA<int, CNXMessage&>
{
public:
    int Invoke(CNXMessage&) override { return 0; }
    bool IsOwner(const void*) override { return false; }
    IFuncRA* Clone() override { return nullptr; }
    std::ostream& Print(std::ostream& out) override { return out; }
};

TEST_F(DispatchSvcTest, HandlerWithoutACopyIsRefusedAndTheOldHandlerStays)
{
    CMessageProbe::CProbe probe;
    Add(probe, &m_owner, "k", [](CNXMessage&) { return 3; });
    CNoCloneHandler handler;
    // Assertions stay out of the handler: GCC 12 at -O2 with TSan miscompiles
    // gtest assertions inside a catch block.
    unsigned long code = 0;
    std::string text;
    try
    {
        MsgSvc::GetNameMgr()->AddHandler(handler, m_dispatcher, "k", "", 0);
    }
    catch (const CNXException& error)
    {
        code = error.GetErrorCode();
        text = error.GetErrorMessage();
    }
    EXPECT_EQ(code, DISPATCH_ERR_CLONE_FAILED);
    EXPECT_NE(text.find("Clone returned null"), std::string::npos) << text;
    EXPECT_NE(text.find(m_dispatcher), std::string::npos) << text;
    // The refusal must come before the old entry is touched: the key still answers with 3.
    EXPECT_EQ(Dispatch("k"), 3);
}

TEST_F(DispatchSvcTest, EntryKeepsItsRegistrationTexts)
{
    CMessageProbe::CProbe probe;
    CMessageProbe handler(probe, &m_owner, ReturnZero);
    NXSmartPtr<MsgSvc::KeyMgr> keyMgr = MsgSvc::GetNameMgr()->GetKeyMgr(m_dispatcher);
    // In this form the text after the key is the group and the qualifier stays empty; in the name
    // manager's form on the next line that text is the qualifier.
    keyMgr->AddHandler(handler, "VARO Service", "EDIT", "info", "group", 0x8FFFFFFF);
    MsgSvc::GetNameMgr()->AddHandler(handler, m_dispatcher, "send", "qual", 5);

    CDispEntryInfo<KVString> info;
    ASSERT_TRUE(keyMgr->GetEntryInfo("info", info));
    EXPECT_EQ(info.m_title, "VARO Service");
    EXPECT_EQ(info.m_display, "EDIT");
    EXPECT_EQ(info.m_group, "group");
    EXPECT_EQ(info.m_qualifier, "");
    EXPECT_EQ(info.m_flags, 0x8FFFFFFFul);
    ASSERT_TRUE(keyMgr->GetEntryInfo("send", info));
    EXPECT_EQ(info.m_qualifier, "qual");
    EXPECT_EQ(info.m_flags, 5ul);
    EXPECT_FALSE(keyMgr->GetEntryInfo("absent", info));
}

TEST_F(DispatchSvcTest, AliasReachesTheNamesHandlerInEveryDispatcherAndType)
{
    const KVString full = Key("full"), partial = Key("partial");
    // The alias is made before a handler is registered under partial, so it links two names and
    // not a name to a handler.
    DispatchSvcTypes::CreateGlobalNameAlias(full, partial);
    CMessageProbe::CProbe probe;
    Add(probe, &m_owner, partial, [](CNXMessage& message) {
        message.SetContents("via " + message.Destination());
        return 4;
    });

    CNXMessage message = MakeMessage();
    EXPECT_EQ(MsgSvc::GetNameMgr()->GetKeyMgr(m_dispatcher)->Dispatch(full, message), 4);
    EXPECT_EQ(message.Contents(), "via dst") << "the argument is passed unchanged";
    EXPECT_TRUE(HasKey(full));
    EXPECT_EQ(Keys(m_dispatcher), (std::list<KVString> {partial})) << "aliases are not keys";

    // Another argument type and dispatcher see the same alias.
    XmlProbe::CProbe xmlProbe;
    XmlProbe xmlHandler(xmlProbe, &m_owner, [](CNXXMLMsg2&) { return 0; });
    NXSmartPtr<XmlSvc::KeyMgr> xmlKeys = XmlSvc::GetNameMgr()->GetKeyMgr(m_dispatcher + ".xml");
    // False at first, as partial has no handler under this dispatcher and argument type until the
    // next line adds one.
    EXPECT_FALSE(xmlKeys->HasKey(full));
    xmlKeys->AddHandler(xmlHandler, "", "", partial, "", 0);
    EXPECT_TRUE(xmlKeys->HasKey(full));
    XmlSvc::PurgeNameMgr_vp(&m_owner);

    // A handler under the alias itself comes first.
    CMessageProbe::CProbe own;
    Add(own, &m_owner, full, [](CNXMessage&) { return 5; });
    EXPECT_EQ(Dispatch(full), 5);
    // First the handler under the alias name goes, then the target's. The alias is still defined,
    // but with nothing behind it a dispatch finds no handler and HasKey is false.
    MsgSvc::GetNameMgr()->RemoveHandler(m_dispatcher, full, "");
    MsgSvc::GetNameMgr()->RemoveHandler(m_dispatcher, partial, "");
    EXPECT_EQ(Dispatch(full), DISPATCH_NO_HANDLER);
    EXPECT_FALSE(HasKey(full));
}

TEST_F(DispatchSvcTest, AliasIsWithdrawnOnlyWhileItNamesTheGivenTarget)
{
    const KVString alias = Key("alias"), first = Key("first"), second = Key("second");
    CMessageProbe::CProbe probe;
    Add(probe, &m_owner, first, [](CNXMessage&) { return 1; });
    Add(probe, &m_owner, second, [](CNXMessage&) { return 2; });

    DispatchSvcTypes::CreateGlobalNameAlias(alias, first);
    // The second call redirects the alias from first to second. A withdrawal that still names
    // first is then out of date and must leave the new link alone.
    DispatchSvcTypes::CreateGlobalNameAlias(alias, second);
    EXPECT_FALSE(DispatchSvcTypes::RemoveGlobalNameAlias(alias, first)) << "the alias names another target since";
    EXPECT_EQ(Dispatch(alias), 2);
    EXPECT_TRUE(DispatchSvcTypes::RemoveGlobalNameAlias(alias, second));
    // The handler of second is still registered; it just can no longer be reached by the alias
    // name.
    EXPECT_EQ(Dispatch(alias), DISPATCH_NO_HANDLER);
    EXPECT_FALSE(HasKey(alias));
    EXPECT_FALSE(DispatchSvcTypes::RemoveGlobalNameAlias(alias, second)) << "nothing left to withdraw";
}

TEST_F(DispatchSvcTest, PurgeRemovesOneOwnersHandlersOfOneArgumentTypeOnly)
{
    // Their addresses stand for two owners; the zeros play no part.
    int purged = 0, kept = 0;
    CMessageProbe::CProbe purgedProbe, keptProbe;
    Add(purgedProbe, &purged, "p1", ReturnZero);
    Add(keptProbe, &kept, "k1", ReturnZero);
    Add(purgedProbe, &purged, "p2", ReturnZero);
    // This functor lives on the test's stack and counts as a live copy itself. The purge frees the
    // clones under p1, p2 and p3, so the probe ends at 1 and not at 0.
    CMessageProbe handler(purgedProbe, &purged, ReturnZero);
    MsgSvc::GetNameMgr()->AddHandler(handler, m_dispatcher + ".second", "p3", "", 0);
    XmlProbe::CProbe xmlProbe;
    XmlProbe xmlHandler(xmlProbe, &purged, [](CNXXMLMsg2&) { return 0; });
    // Same owner and dispatcher but another argument type: the message purge must leave it alone,
    // and a purge of the XML service is needed to remove it.
    XmlSvc::GetNameMgr()->GetKeyMgr(m_dispatcher)->AddHandler(xmlHandler, "", "", "x", "", 0);

    MsgSvc::PurgeNameMgr_vp(&purged);

    EXPECT_EQ(Keys(m_dispatcher), (std::list<KVString> {"k1"}));
    EXPECT_TRUE(Keys(m_dispatcher + ".second").empty());
    EXPECT_EQ(purgedProbe.m_liveCopies, 1) << "only the caller's own functor is left";
    EXPECT_TRUE(XmlSvc::GetNameMgr()->GetKeyMgr(m_dispatcher)->HasKey("x"));
    XmlSvc::PurgeNameMgr_vp(&purged);
    EXPECT_FALSE(XmlSvc::GetNameMgr()->GetKeyMgr(m_dispatcher)->HasKey("x"));
    EXPECT_NO_THROW(MsgSvc::PurgeNameMgr_vp(&purged)) << "a second purge finds nothing";
}

TEST_F(DispatchSvcTest, ExceptionsOfAHandlerReachTheCallerUnchanged)
{
    CMessageProbe::CProbe probe;
    // The return type is spelled out because a body that just throws would be deduced as void,
    // which does not fit a handler returning int.
    Add(probe, &m_owner, "object", [](CNXMessage& message) -> int {
        KVObjectException<CNXMessage> error("handler context", 0x1004, "handler text");
        error.SetObject(message);
        throw error;
    });
    Add(probe, &m_owner, "int", [](CNXMessage&) -> int { throw 7; });

    std::string seen; // assertions out of the handler, as above
    try
    {
        Dispatch("object");
    }
    catch (const KVObjectException<CNXMessage>& error)
    {
        // The message inside Dispatch is gone by now, so the destination is read from the
        // exception. The code shows up in decimal: 0x1004 is 4096 + 4 = 4100.
        seen = error.GetErrorContext() + "|" + std::to_string(error.GetErrorCode()) + "|" + error.GetErrorMessage() +
               "|" + error.object.Destination();
    }
    EXPECT_EQ(seen, "handler context|4100|handler text|dst");
    EXPECT_THROW(Dispatch("int"), int);
    // The failed invocations are over: purging does not wait for them.
    MsgSvc::PurgeNameMgr_vp(&m_owner);
    EXPECT_FALSE(HasKey("object"));
}

TEST_F(DispatchSvcTest, HandlerMayRemoveItselfAddOthersAndDispatchAgain)
{
    CMessageProbe::CProbe self, added;
    Add(self, &m_owner, "self", [&](CNXMessage& message) {
        // Takes the table's copy away while the body is running. The captures are still used after
        // this line, so the invocation itself has to keep the functor alive.
        MsgSvc::GetNameMgr()->RemoveHandler(m_dispatcher, "self", "");
        Add(added, &m_owner, "added", [](CNXMessage&) { return 20; });
        // Gives 20, and with the one copy of self still alive the outer result is 21. This nested
        // call would hang if a dispatch held an exclusive table lock while it runs a handler.
        int nested = MsgSvc::GetNameMgr()->Dispatch(m_dispatcher, "added", message);
        // Still running on its own copy, which the table has let go.
        return nested + self.m_liveCopies;
    });
    EXPECT_EQ(Dispatch("self"), 21);
    EXPECT_EQ(self.m_liveCopies, 0);
    EXPECT_EQ(Keys(m_dispatcher), (std::list<KVString> {"added"}));
}

TEST_F(DispatchSvcTest, ReplacedHandlerLivesUntilItsRunningInvocationEnds)
{
    CMessageProbe::CProbe old, fresh;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    // Reports that it is inside, waits for the release and returns the live copies at that moment,
    // so a result of 1 means that the replacement did not free it early.
    Add(old, &m_owner, "k", [&](CNXMessage&) {
        entered.set_value();
        released.wait();
        return old.m_liveCopies.load();
    });
    // The async policy is needed: a deferred task would start only at get(), and the wait on
    // entered below would hang.
    std::future<int> running = std::async(std::launch::async, [&] { return Dispatch("k"); });
    entered.get_future().wait();

    // Replacing does not wait for the running handler. A new dispatch gets the new handler at
    // once, while the old copy stays for the invocation still inside it.
    Add(fresh, &m_owner, "k", [](CNXMessage&) { return 2; });
    EXPECT_EQ(old.m_liveCopies, 1);
    EXPECT_EQ(Dispatch("k"), 2);
    release.set_value();
    EXPECT_EQ(running.get(), 1) << "the running copy was alive to its end";
    EXPECT_EQ(old.m_liveCopies, 0);
}

TEST_F(DispatchSvcTest, PurgeWaitsForTheOwnersHandlerRunningOnAnotherThread)
{
    // The running handler may still be registered, or already be out of its
    // table when the purge comes: replaced or removed while it runs. And the
    // running dispatch may be that thread's second of the key, which skips
    // the table lock.
    enum class EBefore
    {
        Nothing,
        Replaced,
        Removed
    };
    // Two times three gives six runs. A purge that fails to wait shows up as a future that is
    // ready within 50 ms, or as false from purge.get().
    for (bool repeated : {false, true})
        for (EBefore before : {EBefore::Nothing, EBefore::Replaced, EBefore::Removed})
        {
            SCOPED_TRACE(testing::Message() << "before the purge: " << static_cast<int>(before)
                                            << (repeated ? ", repeated dispatch" : ", first dispatch"));
            CMessageProbe::CProbe probe, replacement;
            std::promise<void> entered, release;
            std::shared_future<void> released = release.get_future().share();
            std::atomic<int> calls {0};
            std::atomic<bool> finished {false};
            Add(probe, &m_owner, "k", [&](CNXMessage&) {
                // In a repeated run the first call returns at once and the second one blocks. Only
                // one call may get past this line, as setting a promise twice throws.
                if (repeated && ++calls == 1)
                    return 0;
                entered.set_value();
                released.wait();
                // Set after the wait, just before the body ends, so a purge that reads true has
                // outlasted the blocked part of the handler.
                finished = true;
                return 0;
            });
            std::future<int> running = std::async(std::launch::async, [&] {
                return repeated ? Dispatch("k") + Dispatch("k") : Dispatch("k");
            });
            // From here on the handler is known to be inside its body, so the replacement or
            // removal and the purge meet a running invocation.
            entered.get_future().wait();
            if (before == EBefore::Replaced)
                Add(replacement, &m_owner, "k", ReturnZero);
            else if (before == EBefore::Removed)
                MsgSvc::GetNameMgr()->RemoveHandler(m_dispatcher, "k", "");

            // Runs on a thread of its own because the call is expected to block until this thread
            // sets release.
            std::future<bool> purge = std::async(std::launch::async, [&] {
                MsgSvc::PurgeNameMgr_vp(&m_owner);
                return finished.load();
            });
            // Give an early return the chance to show.
            EXPECT_EQ(purge.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
            release.set_value();
            EXPECT_TRUE(purge.get()) << "purge returned while the owner's handler still ran";
            EXPECT_EQ(running.get(), 0);
            EXPECT_EQ(probe.m_liveCopies, 0);
            EXPECT_EQ(replacement.m_liveCopies, 0);
            EXPECT_FALSE(HasKey("k"));
        }
}

// A thread that dispatches one key again and again takes that key's entry
// from its own memory: every change of the entry must still reach it, and
// a removed handler's copy must still be freed at once.
TEST_F(DispatchSvcTest, ARepeatedKeySeesEveryChangeOfItsHandler)
{
    struct Case
    {
        const char* m_what;
        // A member pointer lets a row name its change, which the loop then applies to the running
        // fixture object.
        void (DispatchSvcTest::*m_change)(const KVString& key, CMessageProbe::CProbe& next);
        int m_expected;
    };
    const Case cases[] = {
        {"replaced", &DispatchSvcTest::Replace, 2},
        {"removed", &DispatchSvcTest::Remove, DISPATCH_NO_HANDLER},
        {"removed and added again", &DispatchSvcTest::RemoveAndAddAgain, 2},
        {"purged", &DispatchSvcTest::PurgeOwner, DISPATCH_NO_HANDLER},
        {"purged from another thread", &DispatchSvcTest::PurgeOwnerElsewhere, DISPATCH_NO_HANDLER},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_what);
        const KVString key = Key(c.m_what);
        CMessageProbe::CProbe first, next;
        Add(first, &m_owner, key, [](CNXMessage&) { return 1; });
        EXPECT_EQ(Dispatch(key), 1);
        // The second dispatch is the one that can use the remembered entry; the change that
        // follows must make that entry stale.
        EXPECT_EQ(Dispatch(key), 1);
        (this->*c.m_change)(key, next);
        EXPECT_EQ(first.m_liveCopies, 0) << "the old copy outlived its removal";
        EXPECT_EQ(Dispatch(key), c.m_expected);
        // Asked twice again, so the new state has to hold for the first dispatch after the change
        // and for a repeated one.
        EXPECT_EQ(Dispatch(key), c.m_expected);
        EXPECT_EQ(first.m_calls, 2);
        MsgSvc::PurgeNameMgr_vp(&m_owner);
    }
}

// An alias is looked up afresh each time: a handler registered later under
// the alias itself takes over at once, and its removal hands back.
TEST_F(DispatchSvcTest, ARepeatedAliasFollowsAHandlerAddedUnderItsOwnName)
{
    const KVString alias = Key("alias"), name = Key("name");
    DispatchSvcTypes::CreateGlobalNameAlias(alias, name);
    CMessageProbe::CProbe target, own;
    Add(target, &m_owner, name, [](CNXMessage&) { return 1; });
    EXPECT_EQ(Dispatch(alias), 1);
    EXPECT_EQ(Dispatch(alias), 1);
    // Two dispatches through the alias came before, so a remembered way to the handler of name
    // would still give 1 here.
    Add(own, &m_owner, alias, [](CNXMessage&) { return 2; });
    EXPECT_EQ(Dispatch(alias), 2);
    EXPECT_EQ(Dispatch(alias), 2);
    // With the alias's own handler gone, the link to name counts again and the result goes back to
    // 1.
    MsgSvc::GetNameMgr()->RemoveHandler(m_dispatcher, alias, "");
    EXPECT_EQ(Dispatch(alias), 1);
}

TEST_F(DispatchSvcTest, PurgeFromInsideTheOwnersHandlersDoesNotDeadlock)
{
    // One thread purging its own running handler, and two threads doing so
    // at once, each inside a handler of the same owner.
    CMessageProbe::CProbe probe;
    // A purge waits for the owner's running handlers, but this handler is the one doing the purge,
    // so waiting for itself could not end. Its result of 9 still reaches the caller.
    Add(probe, &m_owner, "alone", [&](CNXMessage&) {
        MsgSvc::PurgeNameMgr_vp(&m_owner);
        return 9;
    });
    EXPECT_EQ(Dispatch("alone"), 9);
    EXPECT_FALSE(HasKey("alone"));

    std::atomic<int> arrived {0};
    Add(probe, &m_owner, "together", [&](CNXMessage&) {
        ++arrived;
        // Keeps both threads inside the handler until the count is 2, so neither purge can come
        // before the other invocation has begun.
        while (arrived.load() < 2)
            std::this_thread::yield();
        MsgSvc::PurgeNameMgr_vp(&m_owner);
        return 1;
    });
    std::future<int> first = std::async(std::launch::async, [&] { return Dispatch("together"); });
    std::future<int> second = std::async(std::launch::async, [&] { return Dispatch("together"); });
    EXPECT_EQ(first.get() + second.get(), 2);
    EXPECT_EQ(probe.m_liveCopies, 0);
}

TEST_F(DispatchSvcTest, PurgerThatLeavesFirstStillReleasesTheOtherWhenItsInvocationEnds)
{
    // Two invocations of one handler. A purges from inside it while B's
    // invocation runs, so A waits. B then purges too (excused: both are
    // purgers) and returns at once, but B's invocation ends only later, and
    // it is not the last one of the entry (A's own still runs). That end
    // must wake A all the same.
    CMessageProbe::CProbe probe;
    std::promise<void> aWaits;
    std::shared_future<void> aWaiting = aWaits.get_future().share();
    std::atomic<int> arrivals {0};
    // Filled by A on its own thread and read by B. B touches it only after aWaiting is ready,
    // which orders the write before the read.
    std::optional<CThreadState> a;
    Add(probe, &m_owner, "k", [&](CNXMessage&) {
        // fetch_add gives the count before the addition: 0 for B, which arrives first, and 1 for
        // A.
        if (arrivals.fetch_add(1) == 1)
        {
            a.emplace();
            aWaits.set_value(); // A, the second to arrive, while B runs
            MsgSvc::PurgeNameMgr_vp(&m_owner);
            return 1;
        }
        aWaiting.wait(); // B
        // A's purge has taken the key away once the key is gone, and waits
        // for B once A blocks after that.
        if (!WaitUntil([&] { return !HasKey("k") && a->Sleeping(); }))
            ADD_FAILURE() << "A never blocked inside its purge";
        // Noted before B's purge, so that the wait below can tell a new block of A from the one it
        // is already in.
        const long switches = a->VoluntarySwitches();
        MsgSvc::PurgeNameMgr_vp(&m_owner);
        // B's purge wakes A, which finds B's invocation still running and
        // blocks again. Not a requirement: a purge that wakes no one here
        // only leaves the end of B's invocation to wake A, which is the
        // case under test anyway.
        WaitUntil([&] { return a->VoluntarySwitches() > switches && a->Sleeping(); });
        return 2;
    });
    // B is started alone and its arrival awaited, which fixes the roles: the thread started
    // afterwards is the second to arrive and so becomes A.
    std::thread b([&] { Dispatch("k"); });
    while (arrivals.load() == 0)
        std::this_thread::yield();
    std::promise<int> aDone;
    std::future<int> aResult = aDone.get_future();
    std::thread aThread([&] { aDone.set_value(Dispatch("k")); });
    // The limit of five seconds turns a lost wake-up into a failed test instead of a hang in the
    // joins below.
    const bool released = aResult.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(released) << "the purge in A was never told that B's invocation ended";
    if (!released)
        MsgSvc::PurgeNameMgr_vp(this); // any purge wakes the waiters: let the threads end
    aThread.join();
    b.join();
    EXPECT_EQ(aResult.get(), 1);
}

TEST_F(DispatchSvcTest, HandlesOnEveryThreadReachTheSameManager)
{
    CMessageProbe::CProbe probe;
    CMessageProbe handler(probe, &m_owner, [](CNXMessage&) { return 8; });
    NXSmartPtr<MsgSvc::NameMgr> first = MsgSvc::GetNameMgr();
    NXSmartPtr<MsgSvc::NameMgr> second = MsgSvc::GetNameMgr();
    // Registered through one handle and seen through the other, so the handles share one manager.
    first->AddHandler(handler, m_dispatcher, "k", "", 0);
    EXPECT_TRUE(second->GetKeyMgr(m_dispatcher)->HasKey("k"));

    // A handle may outlive the thread that got it once that thread is gone.
    NXSmartPtr<MsgSvc::NameMgr> fromThread;
    NXSmartPtr<MsgSvc::KeyMgr> keyMgrFromThread;
    // The thread has ended when join returns, so the handles may not depend on storage that went
    // with it. The join also orders the two assignments before the reads that follow.
    std::thread([&] {
        fromThread = MsgSvc::GetNameMgr();
        keyMgrFromThread = fromThread->GetKeyMgr(m_dispatcher);
    }).join();
    CNXMessage message = MakeMessage();
    EXPECT_EQ(fromThread->Dispatch(m_dispatcher, "k", message), 8);
    EXPECT_EQ(keyMgrFromThread->Dispatch("k", message), 8);
}

TEST_F(DispatchSvcTest, AnInvalidatedHandleDoesNotSpoilLaterOnes)
{
    CMessageProbe::CProbe probe;
    CMessageProbe handler(probe, &m_owner, [](CNXMessage&) { return 9; });
    MsgSvc::GetNameMgr()->AddHandler(handler, m_dispatcher, "k", "", 0);
    CNXMessage message = MakeMessage();

    NXSmartPtr<MsgSvc::KeyMgr> keyMgr = MsgSvc::GetNameMgr()->GetKeyMgr(m_dispatcher);
    // Spoils this one handle. The handler stays registered, and the next GetKeyMgr has to give a
    // usable handle again.
    keyMgr.GetWrap()->Invalidate();
    EXPECT_FALSE(keyMgr.IsValid());
    EXPECT_EQ(MsgSvc::GetNameMgr()->GetKeyMgr(m_dispatcher)->Dispatch("k", message), 9);

    NXSmartPtr<MsgSvc::NameMgr> nameMgr = MsgSvc::GetNameMgr();
    nameMgr.GetWrap()->Invalidate();
    EXPECT_FALSE(nameMgr.IsValid());
    EXPECT_EQ(MsgSvc::GetNameMgr()->Dispatch(m_dispatcher, "k", message), 9);
}

TEST_F(DispatchSvcTest, OneHandleServesMoreDispatchersThanItRemembers)
{
    // The handler of dispatcher number i returns i, so an entry remembered for the wrong
    // dispatcher shows up as a wrong number.
    constexpr int s_dispatchers = 20;
    CMessageProbe::CProbe probe;
    NXSmartPtr<MsgSvc::NameMgr> nameMgr = MsgSvc::GetNameMgr();
    for (int i = 0; i < s_dispatchers; ++i)
    {
        // The number is captured by value, since the handler runs after this loop has ended.
        CMessageProbe handler(probe, &m_owner, [i](CNXMessage&) { return i; });
        nameMgr->AddHandler(handler, m_dispatcher + std::to_string(i), "k", "", 0);
    }
    CNXMessage message = MakeMessage();
    // The second round asks for each dispatcher again after the 19 others have gone through the
    // same handle, so an entry pushed out in between must be found anew.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < s_dispatchers; ++i)
        {
            const KVString dispatcher = m_dispatcher + std::to_string(i);
            EXPECT_EQ(nameMgr->Dispatch(dispatcher, "k", message), i) << dispatcher;
            EXPECT_EQ(nameMgr->GetKeyMgr(dispatcher)->Dispatch("k", message), i) << dispatcher;
        }
}
} // namespace

namespace
{
// What the inbound walk over GetKeys finds for an address looked up under
// `names`: the keys that equal one of them or match one as patterns.
std::vector<KVString> WalkMatches(const KVString& dispatcher, const std::vector<KVString>& names)
{
    // Goes key by key and not name by name, which keeps the order of the key list; the break lists
    // a key once even if two names match it.
    std::vector<KVString> found;
    for (const KVString& key : Keys(dispatcher))
        for (const KVString& name : names)
            if (CAddressRules::NameCompare(key, name))
            {
                found.push_back(key);
                break;
            }
    return found;
}

// The counterpart of WalkMatches, through GetMatchingKeys. The caller passes the result buffer in,
// so using it again shows whether matches of an earlier look-up linger; the keys are copied out
// before the next one.
std::vector<KVString> IndexMatches(const KVString& dispatcher, const std::vector<KVString>& names,
                                   CDispKeyMatches<KVString>& matches)
{
    MsgSvc::GetNameMgr()->GetKeyMgr(dispatcher)->GetMatchingKeys(names.data(), names.size(), matches);
    std::vector<KVString> found;
    for (std::size_t at = 0; at < matches.Size(); ++at)
        found.push_back(matches[at]);
    return found;
}
} // namespace

TEST_F(DispatchSvcTest, MatchingKeysAreWhatTheWalkFindsInTheKeyListsOrder)
{
    CMessageProbe::CProbe probe;
    // Patterns and exact names interleaved, so that the order can only come
    // from the key list; "a.b" is replaced and keeps its place.
    for (const char* key : {"a.>", "x.y", "a.b", "*.b", ">", "a.*.c", "_PEER.s.c.a.b", "a.*", "b.*", "*", "a.b.c",
                            "_PEER.*.c.a.b", "*.*.*", "unrelated.key"})
        Add(probe, &m_owner, key, ReturnZero);
    Add(probe, &m_owner, "a.b", ReturnZero);
    const std::vector<std::vector<KVString>> lookups = {
        {"a.b"},
        {"a.b.c"},
        {"a"},
        {"x.y"},
        {"nothing.here.at.all"},
        {"a.b", "_PEER.s.c.a.b"}, // an address and its peer form: each key once
        {"_PEER.s.c.a.b", "a.b"},
        {"_PEER.t.c.a.b"},
        {"a.*"}, // a pattern as the address: every key, and the walk filters
        {"a.>", "_PEER.s.c.a.>"},
    };
    CDispKeyMatches<KVString> matches; // kept, as the service keeps it, from one look-up to the next
    for (const auto& names : lookups)
    {
        SCOPED_TRACE(names.front());
        const std::vector<KVString> walked = WalkMatches(m_dispatcher, names);
        const std::vector<KVString> indexed = IndexMatches(m_dispatcher, names, matches);
        // For a pattern the index gives back the full key list, here 14 keys, so its size is
        // compared and not its match with the walk. The replaced "a.b" is not counted twice.
        if (CAddressRules::IsPattern(names.front()))
            EXPECT_EQ(indexed.size(), Keys(m_dispatcher).size());
        else
            EXPECT_EQ(indexed, walked);
    }
    // A fixed answer besides the comparison, in case both ways went wrong alike. For "a.b" the key
    // "*" fails because it covers a single part, "a.*.c" wants three parts, and "b.*" starts with
    // the wrong one.
    EXPECT_EQ(IndexMatches(m_dispatcher, {"a.b"}, matches),
              (std::vector<KVString> {"a.>", "a.b", "*.b", ">", "a.*"}));
}

TEST_F(DispatchSvcTest, MatchingKeysSeeEveryChangeBeforeTheLookUp)
{
    CMessageProbe::CProbe probe;
    int otherOwner = 0;
    CDispKeyMatches<KVString> matches;
    const std::vector<KVString> names = {"m.n"};
    struct CStep
    {
        const char* m_what;
        std::function<void()> m_change;
        std::vector<KVString> m_expected;
    };
    // The steps build on each other and must run in this order: the fourth leaves "m.*" alone in
    // the list, and the exact key put back by the fifth therefore comes behind it.
    const CStep steps[] = {
        {"nothing registered", [] {}, {}},
        {"an exact key", [&] { Add(probe, &m_owner, "m.n", ReturnZero); }, {"m.n"}},
        {"a pattern after it", [&] { Add(probe, &m_owner, "m.*", ReturnZero); }, {"m.n", "m.*"}},
        {"the exact key removed", [&] { MsgSvc::GetNameMgr()->RemoveHandler(m_dispatcher, "m.n", ""); }, {"m.*"}},
        {"the exact key back, now last", [&] { Add(probe, &m_owner, "m.n", ReturnZero); }, {"m.*", "m.n"}},
        {"the pattern replaced: keeps its place", [&] { Add(probe, &m_owner, "m.*", ReturnZero); }, {"m.*", "m.n"}},
        {"a removal with another qualifier changes nothing",
         [&] { MsgSvc::GetNameMgr()->RemoveHandler(m_dispatcher, "m.*", "other"); }, {"m.*", "m.n"}},
        {"the owner purged", [&] { MsgSvc::PurgeNameMgr_vp(&m_owner); }, {}},
        {"another owner's pattern", [&] { Add(probe, &otherOwner, ">", ReturnZero); }, {">"}},
    };
    for (const CStep& step : steps)
    {
        SCOPED_TRACE(step.m_what);
        step.m_change();
        // The first look-up after a change is held against the fixed list and the second against
        // the walk, so a stale index or leftovers in matches would show as a difference.
        EXPECT_EQ(IndexMatches(m_dispatcher, names, matches), step.m_expected);
        EXPECT_EQ(IndexMatches(m_dispatcher, names, matches), WalkMatches(m_dispatcher, names));
    }
    // The fixture's destructor purges for m_owner, so the handler registered for otherOwner has to
    // be removed here.
    MsgSvc::PurgeNameMgr_vp(&otherOwner);
}
