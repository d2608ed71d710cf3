/*
 * Sends info, register and unregister requests through the dispatcher and checks what each leaves
 * in the request, the endpoint store, the scripted bus and the alias dispatchers. Dispatching
 * returns 0 whether or not the request worked, so the outcome is read from the request's response
 * or error. A successful register or unregister sends exactly one alias notification, and a failed
 * one sends none. Most tests are tables of cases run against one loaded service, so each case
 * resets or renames the state it would otherwise share with the one before.
 */
#include "SupportFixture.h"

#include "xml/CNXXMLDocument2.h"

#include <functional>
#include <stdexcept>

namespace
{
class SupportRequestsTest : public CSupportTest
{
protected:
    // Alias notifications the component saw, in order.
    static std::vector<CNXMessage> Messages(const CTestComponent& component)
    {
        std::vector<CNXMessage> messages;
        for (const CTestComponent::CReceived& received : component.Received())
            messages.push_back(received.m_message);
        return messages;
    }

    // The one alias notification the component saw: from and to nobody but
    // `destination`, without the transport attribute of the service's own.
    static void ExpectOneAlias(const CTestComponent& component, const std::string& destination,
                               const std::string& contents)
    {
        // The count is fatal because the lines below index the first message. It ends only this
        // helper, and the calling test goes on.
        const std::vector<CNXMessage> messages = Messages(component);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].GetSourceAddress(), "");
        EXPECT_EQ(messages[0].GetDestinationAddress(), destination);
        EXPECT_EQ(messages[0].GetReplyAddress(), "");
        EXPECT_EQ(messages[0].GetContents(), contents);
        EXPECT_FALSE(messages[0].HasMessageAttribute("TRANSPORT_TYPE"));
    }

    // A null argument leaves its element out, while an empty string writes an empty element, so
    // the cases can tell missing from empty. The values are not escaped and must hold no markup.
    // Another root gives a request whose elements are right but sit in the wrong place.
    static std::string RegisterRequest(const char* address, const char* option, const char* dispatcher,
                                       const std::string& root = "varoSvcRegister")
    {
        std::string xml = "<" + root + ">";
        if (address != nullptr)
            xml += "<Address>" + std::string(address) + "</Address>";
        if (option != nullptr)
            xml += "<RegOpt>" + std::string(option) + "</RegOpt>";
        if (dispatcher != nullptr)
            xml += "<Dispatcher>" + std::string(dispatcher) + "</Dispatcher>";
        return xml + "</" + root + ">";
    }
};

// An info request whose response cannot be taken.
class CRefusingRequest : public CNXXMLMsg2
{
public:
    explicit CRefusingRequest(std::function<void()> thrower) : CNXXMLMsg2("<varoSvcInfo/>"), m_thrower(std::move(thrower)) {}
    // Throws in place of storing the document and never calls the base, so the request ends
    // without a response. The exception starts inside the handler's own call, which is what the
    // failure cases need.
    void SetResponse(const CNXXMLDocument2&) override { m_thrower(); }

private:
    std::function<void()> m_thrower;
};

const std::string s_infoSource = "varoSvcSupportHandlers::handle_varoSvcInfo()";
} // namespace

// ---------------------------------------------------------------- info

TEST_F(SupportRequestsTest, InfoReportsTheVaroRecordsAndTheAliasDispatchers)
{
    // Named strings because AddEndpoint takes a pointer, with null for a record without RegOpt.
    // The case lambdas capture them by reference, so they must outlive the loop.
    const std::string unique = "UNIQUE";
    const std::string shared = "SHARED";
    struct CCase
    {
        const char* m_name;
        std::function<void()> m_prepare; // on a store without "Endpoints"
        std::vector<std::string> m_aliasDispatchers;
        std::string m_expected;
    };
    // Only records whose protocol is exactly "VARO" are listed: of the four in the mixed case,
    // info.a and info.c stay, while "OTHER" and the lower-case "varo" drop out. The Addresses
    // element depends on there being records at all, so a store with only other protocols gives an
    // empty element and a store without records gives none.
    const CCase cases[] = {
        {"no Endpoints node", [] {}, {}, "<varoSvcInfo><Dispatchers/></varoSvcInfo>"},
        {"Endpoints without records", [] { CGlobalStore::Get().AddChild("Endpoints", ""); }, {},
         "<varoSvcInfo><Dispatchers/></varoSvcInfo>"},
        {"records of several protocols",
         [&] {
             AddEndpoint("info.a", &unique, "VARO");
             AddEndpoint("info.b", &unique, "OTHER");
             AddEndpoint("info.c", &shared, "VARO");
             AddEndpoint("info.d", &shared, "varo");
         },
         {},
         "<varoSvcInfo><Addresses><Address RegOpt=\"UNIQUE\">info.a</Address><Address RegOpt=\"SHARED\">info.c"
         "</Address></Addresses><Dispatchers/></varoSvcInfo>"},
        {"only other protocols", [&] { AddEndpoint("info.b", &unique, "OTHER"); }, {},
         "<varoSvcInfo><Addresses/><Dispatchers/></varoSvcInfo>"},
        {"record without RegOpt", [] { AddEndpoint("info.e", nullptr, "VARO"); }, {},
         "<varoSvcInfo><Addresses><Address RegOpt=\"\">info.e</Address></Addresses><Dispatchers/></varoSvcInfo>"},
        {"alias dispatchers", [] {}, {"info.alias.1", "info.alias.2"},
         "<varoSvcInfo><Dispatchers><Dispatcher>info.alias.1</Dispatcher><Dispatcher>info.alias.2</Dispatcher>"
         "</Dispatchers></varoSvcInfo>"},
    };
    LoadPlain();
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        // Each case builds its own store, so the records of the case before must go first.
        RemoveEndpoints();
        c.m_prepare();
        CTestComponent component;
        // Listening under "ALIAS" is what makes a name appear among the Dispatchers of the answer,
        // in the order given here.
        for (const std::string& dispatcher : c.m_aliasDispatchers)
            component.Listen(dispatcher, "ALIAS");
        CNXXMLMsg2 request("<varoSvcInfo/>");

        EXPECT_EQ(Request("varoSvcInfo", request), 0);

        EXPECT_FALSE(request.HasError()) << CRequestError::Of(request);
        ASSERT_TRUE(request.HasResponse());
        EXPECT_EQ(request.GetResponse().ToString(), c.m_expected);
    }
}

TEST_F(SupportRequestsTest, InfoFailureBecomesTheRequestsError)
{
    struct CCase
    {
        const char* m_name;
        std::function<void()> m_thrower;
        // An empty detail means that the text comes from the framework and only its frame is
        // checked.
        CRequestError m_expected;
    };
    // The info handler reports its own scope as source and 0 as code, and puts the exception's
    // source, text and code into the detail. The code appears there in decimal: 0x1004 is 4096 +
    // 4, hence 4100.
    const CCase cases[] = {
        {"framework failure", [] { throw CNXException("response store", 0x1004, "store refused"); },
         {s_infoSource, 0, "Caught CNXException",
          "Failed to process VARO Info request: [response store: store refused (code 4100)]"}},
        {"empty store handle",
         [] {
             // A handle that points to nothing, so the exception comes from the framework's own
             // check and not from a throw written here.
             SPIDataStoreIterator empty;
             empty.Find("Endpoints");
         },
         {s_infoSource, 0, "Caught CNXException", ""}},
        {"other failure", [] { throw std::runtime_error("out of luck"); },
         {s_infoSource, 0, "Caught unhandled exception",
          "Failed to process VARO Info request: Caught Unhandled Exception."}},
    };
    LoadPlain();
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        // Cleared for each case so that the single line expected below cannot come from an earlier
        // one.
        m_systemTrace.Clear();
        CRefusingRequest request(c.m_thrower);

        EXPECT_EQ(Request("varoSvcInfo", request), 0);

        ASSERT_TRUE(request.HasError());
        EXPECT_FALSE(request.HasResponse());
        CRequestError error = CRequestError::Of(request);
        // The frame is checked by its prefix and closing bracket, then the detail is emptied so
        // that the comparison below still covers source, code and summary.
        if (c.m_expected.m_detail.empty())
        {
            // The handle's own text: only its frame is fixed here.
            EXPECT_EQ(error.m_detail.rfind("Failed to process VARO Info request: [", 0), 0u) << error.m_detail;
            EXPECT_EQ(error.m_detail.back(), ']');
            error.m_detail.clear();
        }
        EXPECT_EQ(error, c.m_expected);
        // The text given to the requester must also be traced, exactly once and word for word, at
        // level 1.
        EXPECT_EQ(SupportLines(request.GetErrorDetail(), 1), std::vector<std::string> {request.GetErrorDetail()});
    }
}

// ---------------------------------------------------------------- register

TEST_F(SupportRequestsTest, RegisterRequestRegistersAndTellsTheDispatcher)
{
    LoadPlain();
    const std::string address = CModuleHost::Fresh("support.reg");
    const std::string dispatcher = CModuleHost::Fresh("support.dispatcher");
    CTestComponent component;
    // The component listens for aliases under the dispatcher's name only. It has no handler for
    // the address itself, which does not hinder the registration.
    component.Listen(dispatcher, "ALIAS");
    CNXXMLMsg2 request(RegisterRequest(address.c_str(), "SUBSCRIBED", dispatcher.c_str()));

    EXPECT_EQ(Request("varoSvcRegister", request), 0);

    EXPECT_FALSE(request.HasError()) << CRequestError::Of(request);
    // Success is silent: a register request gets neither an error nor a response.
    EXPECT_FALSE(request.HasResponse());
    const auto calls = Script().Calls(Op::Register);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].m_name, address);
    // The option travels as text in the request and in the store, but reaches the bus as a number.
    EXPECT_EQ(calls[0].m_option, 0x10ul);
    // The new record goes to the end of the store, so the last one is compared.
    EXPECT_EQ(Endpoints().back(), (CEndpointRecord {address, "SUBSCRIBED", "VARO"}));
    ExpectOneAlias(component, dispatcher, "<Alias><Name>" + address + "</Name></Alias>");
}

// A registration no component serves succeeds as any other, but says so at
// a level shown by default, and the stats show the address with no handler.
TEST_F(SupportRequestsTest, RegisterRequestForAnAddressNobodyHandlesSaysSo)
{
    LoadPlain();
    // Both passes use fresh names, so the second is a first registration too and not a repeat of
    // the first.
    for (const bool handled : {false, true})
    {
        SCOPED_TRACE(handled ? "a component handles it" : "no component handles it");
        const std::string address = CModuleHost::Fresh("support.reg");
        const std::string dispatcher = CModuleHost::Fresh("support.dispatcher");
        CTestComponent component;
        component.Listen(dispatcher, "ALIAS");
        // Attached before the request is sent, so the handler already exists when the address is
        // registered.
        if (handled)
            component.Listen(address);
        CNXXMLMsg2 request(RegisterRequest(address.c_str(), "SUBSCRIBED", dispatcher.c_str()));
        EXPECT_EQ(Request("varoSvcRegister", request), 0);
        EXPECT_FALSE(request.HasError()) << CRequestError::Of(request);

        // The trace is not cleared between the passes. The quoted address in the fragment keeps
        // the line of the first pass from counting in the second.
        const std::vector<std::string> lines = SupportLines("\"" + address + "\", but no component has a handler", 2);
        EXPECT_EQ(lines.size(), handled ? 0u : 1u);
        CNXXMLMsg2 stats("<varoSvcStats/>");
        EXPECT_EQ(Request("varoSvcStats", stats), 0);
        CNXXMLDocument2 document;
        document.Load(stats.GetResponse().ToString());
        const CNXXMLNode2 shown = document.SelectSingleNode("varoSvcStats/Addresses/Address[@Name='" + address + "']");
        ASSERT_FALSE(shown.IsNull()) << stats.GetResponse().ToString();
        // The component's alias listener sits under the dispatcher's name and not under the
        // address, so it does not raise this count.
        EXPECT_EQ(shown.GetAttribute("Handlers"), handled ? "1" : "0");
    }
}

TEST_F(SupportRequestsTest, RegisterRequestWithoutAllParametersChangesNothing)
{
    struct CCase
    {
        const char* m_name;
        std::string m_request;
        std::string m_detail;
    };
    // The detail lists all three values in a fixed order, and a missing element looks the same as
    // an empty one. In the last case all three elements are present but under the wrong root, so
    // every value reads as empty.
    const CCase cases[] = {
        {"empty RegOpt", RegisterRequest("support.missing", "", "support.d"),
         "All three parameters are required. Address=[support.missing] RegOpt=[] Dispatcher=[support.d]"},
        {"no Dispatcher", RegisterRequest("support.missing", "UNIQUE", nullptr),
         "All three parameters are required. Address=[support.missing] RegOpt=[UNIQUE] Dispatcher=[]"},
        {"no Address", RegisterRequest(nullptr, "UNIQUE", "support.d"),
         "All three parameters are required. Address=[] RegOpt=[UNIQUE] Dispatcher=[support.d]"},
        {"root of the other request", RegisterRequest("support.missing", "UNIQUE", "support.d", "varoSvcUnRegister"),
         "All three parameters are required. Address=[] RegOpt=[] Dispatcher=[]"},
    };
    LoadPlain();
    CTestComponent component;
    // Listens on the dispatcher that the cases name, so an alias sent in spite of the refusal
    // would be seen.
    component.Listen("support.d", "ALIAS");
    // Taken after the start, so records that the service made for itself do not disturb the
    // comparison at the end.
    const std::size_t records = Endpoints().size();
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        CNXXMLMsg2 request(c.m_request);

        EXPECT_EQ(Request("varoSvcRegister", request), 0);

        // The source is the request's name followed by the exception's own source in brackets.
        EXPECT_EQ(CRequestError::Of(request),
                  (CRequestError {"varoSvcRegister [Registering a new VARO Address]", 1000, "Caught CNXException",
                                  c.m_detail}));
        EXPECT_FALSE(request.HasResponse());
    }
    // Checked once after the loop: not one of the refused requests may have reached the bus, the
    // component or the store.
    EXPECT_TRUE(Script().Calls(Op::Register).empty());
    EXPECT_TRUE(component.Received().empty());
    EXPECT_EQ(Endpoints().size(), records);
}

TEST_F(SupportRequestsTest, RegisterRequestRefusedByTheServiceSendsNoAlias)
{
    struct CCase
    {
        const char* m_name;
        const char* m_option;
        std::function<void(CTransportScript&)> m_script;
        CRequestError m_expected;
    };
    // Option names are case sensitive, so "unique" is refused where "UNIQUE" is valid. Unlike the
    // info handler, this one passes the framework exception's code and text through unchanged, as
    // with 0x2001 from the bus. An exception of another type has no source to add, which leaves
    // the bare request name and code 0.
    const CCase cases[] = {
        {"invalid option", "unique", [](CTransportScript&) {},
         {"varoSvcRegister [varoSvc::Register()]", 0, "Caught CNXException",
          "<unique>:  not a valid register option"}},
        {"bus refusal", "UNIQUE",
         [](CTransportScript& script) { script.Fail(Op::Register, 1, CTransportScript::Throwing(BusRefusal())); },
         {"varoSvcRegister [scripted bus]", 0x2001, "Caught CNXException", "address refused"}},
        {"other failure", "UNIQUE",
         [](CTransportScript& script) {
             script.Fail(Op::Register, 1, CTransportScript::Throwing(std::runtime_error("broken")));
         },
         {"varoSvcRegister", 0, "Caught unhandled exception",
          "Failed to process VARO Register request: Caught Unhandled Exception."}},
    };
    LoadPlain();
    CTestComponent component;
    component.Listen("support.refused", "ALIAS");
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        // Needed for the line count below, which must cover this case alone.
        m_systemTrace.Clear();
        c.m_script(Script());
        // The address is fresh for each case, while the dispatcher keeps one fixed name so that a
        // single component can watch them all.
        const std::string address = CModuleHost::Fresh("support.refused");
        CNXXMLMsg2 request(RegisterRequest(address.c_str(), c.m_option, "support.refused"));

        EXPECT_EQ(Request("varoSvcRegister", request), 0);

        EXPECT_EQ(CRequestError::Of(request), c.m_expected);
        // Whichever step failed, no send handler may remain for an address that was not
        // registered.
        EXPECT_FALSE(HasHandler("IPC_SEND_HANDLERS", address));
        // One refusal gives one line at level 1, not one for each layer the exception passes
        // through.
        EXPECT_EQ(SupportLines("", 1).size(), 1u);
    }
    EXPECT_TRUE(component.Received().empty());
}

// ---------------------------------------------------------------- unregister

TEST_F(SupportRequestsTest, UnregisterRequestRemovesTheAddressAndTellsItsAliasDispatcher)
{
    struct CCase
    {
        const char* m_name;
        bool m_registered;
        std::string m_address; // "*": a fresh registered address
    };
    // An Address element that is present but empty is accepted and handed on to the bus. Only a
    // missing element is an error, as the failure cases of the next test show.
    const CCase cases[] = {{"registered address", true, "*"}, {"empty address", false, ""}};
    LoadPlain();
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        const std::string address = c.m_registered ? CModuleHost::Fresh("support.unreg") : c.m_address;
        // Registered directly on the service, so the request under test is the only one sent and
        // no alias for the registration mixes with the one expected.
        if (c.m_registered)
            Service().Register(address, "SUBSCRIBED");
        CTestComponent component;
        // An unregister request names no dispatcher. The notification goes to the address itself,
        // so the component listens there.
        component.Listen(address, "ALIAS");
        // Drops the calls made by the registration above. The record count that follows is also
        // taken after it, so a removal shows as one less.
        Script().Clear();
        const std::size_t records = Endpoints().size();
        CNXXMLMsg2 request("<varoSvcUnRegister><Address>" + address + "</Address></varoSvcUnRegister>");

        EXPECT_EQ(Request("varoSvcUnRegister", request), 0);

        EXPECT_FALSE(request.HasError()) << CRequestError::Of(request);
        EXPECT_EQ(Names(Op::Unregister), std::vector<std::string> {address});
        // The empty address has no record, so the store must keep its size even though the bus was
        // called.
        EXPECT_EQ(Endpoints().size(), c.m_registered ? records - 1 : records);
        EXPECT_FALSE(HasHandler("IPC_SEND_HANDLERS", address));
        ExpectOneAlias(component, address, "<RemoveAlias><Name>" + address + "</Name></RemoveAlias>");
    }
}

TEST_F(SupportRequestsTest, UnregisterRequestFailuresBecomeTheRequestsError)
{
    struct CCase
    {
        const char* m_name;
        std::string m_request;
        std::function<void(CTransportScript&)> m_script;
        CRequestError m_expected; // source: "" for the missing address, whose context is the handler's own
        bool m_busCalled;
    };
    // Never registered in this test. An unregister request reaches the bus all the same, which is
    // what lets the scripted failures take effect.
    const std::string address = CModuleHost::Fresh("support.unreg.failing");
    const std::string proper = "<varoSvcUnRegister><Address>" + address + "</Address></varoSvcUnRegister>";
    // An Address under the wrong root counts as missing, like no Address at all. The last case
    // differs from its register counterpart: for an exception of another type the source is the
    // handler's scope and not the request's name.
    const CCase cases[] = {
        {"no Address element", "<varoSvcUnRegister><Name>x</Name></varoSvcUnRegister>", [](CTransportScript&) {},
         {"", 1000, "Caught CNXException", "Missing Required Parameter \"Address\""}, false},
        {"root of the other request", "<varoSvcRegister><Address>" + address + "</Address></varoSvcRegister>",
         [](CTransportScript&) {}, {"", 1000, "Caught CNXException", "Missing Required Parameter \"Address\""},
         false},
        {"bus refusal", proper,
         [](CTransportScript& script) { script.Fail(Op::Unregister, 1, CTransportScript::Throwing(BusRefusal())); },
         {"varoSvcUnRegister [scripted bus]", 0x2001, "Caught CNXException", "address refused"}, true},
        {"other failure", proper,
         [](CTransportScript& script) {
             script.Fail(Op::Unregister, 1, CTransportScript::Throwing(std::runtime_error("broken")));
         },
         {"varoSvcSupportHandlers::handle_varoSvcUnregister()", 0, "Caught unhandled exception",
          "Failed to process VARO UnRegister request: Caught Unhandled Exception."},
         true},
    };
    LoadPlain();
    CTestComponent component;
    component.Listen(address, "ALIAS");
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        // The calls counted at the end of the loop must be those of this case only.
        Script().Clear();
        c.m_script(Script());
        CNXXMLMsg2 request(c.m_request);

        EXPECT_EQ(Request("varoSvcUnRegister", request), 0);

        CRequestError error = CRequestError::Of(request);
        // Only the form of this source is fixed: the request's name and then brackets that are not
        // empty. The prefix check proves the first part, and a length above that of the name with
        // bare brackets proves the second. Clearing it lets the comparison below cover the other
        // fields.
        if (c.m_expected.m_source.empty())
        {
            EXPECT_EQ(error.m_source.rfind("varoSvcUnRegister [", 0), 0u) << error.m_source;
            EXPECT_GT(error.m_source.size(), std::string("varoSvcUnRegister []").size()) << error.m_source;
            error.m_source.clear();
        }
        EXPECT_EQ(error, c.m_expected);
        // A missing address is refused before the bus is touched. In the other cases the bus is
        // called once and not tried again after it fails.
        EXPECT_EQ(Script().Calls(Op::Unregister).size(), c.m_busCalled ? 1u : 0u);
    }
    // The component listens on the very address that the proper requests name, so this shows that
    // a failed unregister sends no RemoveAlias.
    EXPECT_TRUE(component.Received().empty());
}
