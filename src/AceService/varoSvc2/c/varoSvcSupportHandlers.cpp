/*
 * Answers four administrative XML requests about the service, adding one handler for each to the
 * support key manager and removing them again at the end. The object must be initialised before
 * requests arrive, since that step stores the service pointer the handlers work through, and must
 * be ended before it is destroyed. Each handler parses the request's document, calls the service
 * or reads its snapshot, and puts any answer or error into that same request object. Registering
 * and unregistering also dispatch an alias message, so that handlers under that key learn of the
 * change.
 */
#include "varoSvcSupportHandlers.h"

#include "CAddressPage.h"
#include "CStatsDocument.h"
#include "IvaroSvcAdmin.h"

#include "CNXException.h"
#include "Func.h"
#include "KVDispatchNames.h"
#include "KVLocation.h"
#include "SPIDataStore.h"
#include "datastore/CGlobalStore.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CNXMessage.h"
#include "trace/KVTrace.h"
#include "xml/CNXXMLDocument2.h"
#include "xml/CNXXMLMsg2.h"

#include <list>
#include <string>
#include <unordered_map>

namespace
{
using RequestNameMgr = DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>;
using MessageNameMgr = DispatchSvcTypenames<KVString, int, CNXMessage&>;
using RequestHandler = FuncRA<varoSvcSupportHandlers, int, CNXXMLMsg2&>;

// A row of the table that init walks: the member function to run and the texts AddHandler receives
// with it. A new request needs a row here and a member function of this signature.
struct CSupportRequest
{
    int (varoSvcSupportHandlers::*m_operation)(CNXXMLMsg2&);
    const char* m_title;
    const char* m_display;
    const char* m_name;
};

// The unregister name has a capital R, and its handler selects "varoSvcUnRegister/Address" with
// the same spelling, so change the two together.
const CSupportRequest s_requests[] = {
    {&varoSvcSupportHandlers::handle_varoSvcInfo, "VARO Service", "EDIT", "varoSvcInfo"},
    {&varoSvcSupportHandlers::handle_varoSvcRegister, "VARO Register", "HIDDEN", "varoSvcRegister"},
    {&varoSvcSupportHandlers::handle_varoSvcUnregister, "VARO Unregister", "HIDDEN", "varoSvcUnRegister"},
    {&varoSvcSupportHandlers::handle_varoSvcStats, "VARO Statistics", "EDIT", "varoSvcStats"},
};

// The text of the first node `path` selects from the document, or "" and
// false when it selects none.
bool SelectText(CNXXMLDocument2& document, const std::string& path, std::string& text)
{
    // A node equal to a default-constructed one means that nothing matched. The text then keeps
    // what the caller had in it, which is "" here because the callers pass fresh strings.
    CNXXMLNode2 node = document.SelectSingleNode(path);
    if (!(node != CNXXMLNode2()))
        return false;
    text = node.GetValue();
    return true;
}

// Uses the same key manager whose keys handle_varoSvcInfo lists as dispatchers. Nothing about the
// outcome goes back to the caller, short of an exception.
void DispatchAlias(const KVString& key, CNXMessage& message)
{
    MessageNameMgr::GetNameMgr()->GetKeyMgr(ALIAS_DISPATCH)->Dispatch(key, message);
}

// A framework failure of a register or unregister request keeps its own
// code and texts; the source names the request and where it failed.
void ReportFailure(KVTraceScope& scope, CNXXMLMsg2& request, const std::string& requestName,
                   const CNXException& error)
{
    // For a register request without a RegOpt, the source becomes "varoSvcRegister [Registering a
    // new VARO Address]" and the code 1000.
    scope(1) << error.ReportErrorMessage() << std::endl;
    request.SetErrorResponse(requestName + " [" + error.GetErrorContext() + "]", error.GetErrorCode(),
                             "Caught CNXException", error.GetErrorMessage());
}

// For catch (...) clauses, where nothing is known of the exception: the caller supplies a fixed
// text and the code is 0.
void ReportUnhandled(KVTraceScope& scope, CNXXMLMsg2& request, const std::string& source, const std::string& text)
{
    scope(1) << text << std::endl;
    request.SetErrorResponse(source, 0, "Caught unhandled exception", text);
}
} // namespace

varoSvcSupportHandlers::varoSvcSupportHandlers(const KVString& traceInstance)
    : m_traceInstance(traceInstance), m_service(nullptr)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvcSupportHandlers::varoSvcSupportHandlers()"), 9);
}

// Removes no handlers: fini must have run by now, because the handlers init added point to this
// object.
varoSvcSupportHandlers::~varoSvcSupportHandlers()
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvcSupportHandlers::~varoSvcSupportHandlers()"), 9);
}

void varoSvcSupportHandlers::init(IvaroSvcAdmin* service)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvcSupportHandlers::init()"), 9);
    // Set before the first AddHandler, because the handlers use the pointer without a null check
    // and a request may come as soon as one is added.
    m_service = service;
    for (const CSupportRequest& request : s_requests)
    {
        RequestHandler handler(this, request.m_operation);
        auto nameMgr = RequestNameMgr::GetNameMgr();
        auto keyMgr = nameMgr.get()->GetKeyMgr(KV_SUPPORT_HANDLERS);
        keyMgr.get()->AddHandler(handler, request.m_title, request.m_display, request.m_name,
                                 "varoSvcSupportHandlers", 0x8FFFFFFF);
    }
}

void varoSvcSupportHandlers::fini()
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvcSupportHandlers::fini()"), 9);
    // Purges by this object's address, so the table's rows need not be walked again.
    RequestNameMgr::PurgeNameMgr_vp(this);
}

// The address list comes from the "Endpoints" records of the global store. The service's snapshot
// adds only the standby state.
int varoSvcSupportHandlers::handle_varoSvcInfo(CNXXMLMsg2& request)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvcSupportHandlers::handle_varoSvcInfo()"), 9);
    try
    {
        CNXXMLDocument2 asked;
        request.GetRequest(asked);
        CAddressPage page(asked);
        CNXXMLDocument2 document;
        CNXXMLElement2 info = document.CreateElement("varoSvcInfo");
        document.SetDocumentElement(info);

        SPIDataStoreIterator root = CGlobalStore::Get();
        SPIDataStoreIterator endpoints = root.Find("Endpoints");
        // The End test comes first, so HasChildren is asked only of a node that was found.
        const bool recorded = endpoints != root.End() && endpoints.HasChildren();
        // A paged answer always has its list, to say how many there are.
        if (recorded || page.IsPaged())
        {
            // Whether a standby address is held here is the bus client's to say.
            std::unordered_map<std::string, std::string> states;
            // The snapshot is this call's own copy, so its strings can be moved out. Only standby
            // registrations have a state, "active" or "standby"; the others get no State attribute
            // below.
            for (CStatsSnapshot::CAddress& figures : m_service->TakeStatsSnapshot().m_addresses)
                if (!figures.m_state.empty())
                    states.emplace(std::move(figures.m_name), std::move(figures.m_state));
            CNXXMLElement2 addresses = document.CreateElement("Addresses");
            info.AddChildNode(addresses, false);
            // With nothing recorded, Begin is not called and the loop does not run, so a paged
            // request gets an empty list.
            for (SPIDataStoreIterator record = recorded ? endpoints.Begin() : endpoints;
                 recorded && record != endpoints.End(); record++)
            {
                // The protocol is tested first, so the page is never offered a record of another
                // protocol.
                if (record.GetAttribute("Protocol") != "VARO" || !page.Take(record.GetAttribute("Name")))
                    continue;
                CNXXMLElement2 address = document.CreateElement("Address");
                address.SetValue(record.GetAttribute("Name"));
                address.SetAttribute("RegOpt", record.GetAttribute("RegOpt"));
                const auto state = states.find(record.GetAttribute("Name"));
                if (state != states.end())
                    address.SetAttribute("State", state->second);
                addresses.AddChildNode(address, false);
            }
            // Comes after the loop, when the page has been offered every VARO record.
            page.Mark(addresses);
        }

        CNXXMLElement2 dispatchers = document.CreateElement("Dispatchers");
        info.AddChildNode(dispatchers, false);
        // The smart pointer is a named local so that the list outlives the loop; a temporary in
        // the loop header could be gone before the first key is read.
        NXSmartPtr<std::list<KVString>> keys = MessageNameMgr::GetNameMgr()->GetKeyMgr(ALIAS_DISPATCH)->GetKeys();
        for (const KVString& key : *keys)
        {
            CNXXMLElement2 dispatcher = document.CreateElement("Dispatcher");
            dispatcher.SetValue(key);
            dispatchers.AddChildNode(dispatcher, false);
        }
        // Set last, so a failure on the way leaves no half-built answer in the request.
        request.SetResponse(document);
    }
    catch (CNXException& error)
    {
        // The code reported is 0; the exception's own message survives inside the text.
        const std::string text = "Failed to process VARO Info request: [" + error.ReportErrorMessage() + "]";
        scope(1) << text << std::endl;
        request.SetErrorResponse("varoSvcSupportHandlers::handle_varoSvcInfo()", 0, "Caught CNXException", text);
    }
    catch (...)
    {
        ReportUnhandled(scope, request, "varoSvcSupportHandlers::handle_varoSvcInfo()",
                        "Failed to process VARO Info request: Caught Unhandled Exception.");
    }
    // Returned after a failure too: the outcome is in the request, not in this value.
    return 0;
}

int varoSvcSupportHandlers::handle_varoSvcRegister(CNXXMLMsg2& request)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvcSupportHandlers::handle_varoSvcRegister()"), 9);
    try
    {
        std::string address;
        std::string option;
        std::string dispatcher;
        CNXXMLDocument2 document;
        request.GetRequest(document);
        // The results are ignored because a missing element and an empty one are refused alike by
        // the test below.
        SelectText(document, "varoSvcRegister/Address", address);
        SelectText(document, "varoSvcRegister/RegOpt", option);
        SelectText(document, "varoSvcRegister/Dispatcher", dispatcher);
        if (address.empty() || option.empty() || dispatcher.empty())
            throw CNXException("Registering a new VARO Address", 1000,
                               "All three parameters are required. Address=[" + address + "] RegOpt=[" + option +
                                   "] Dispatcher=[" + dispatcher + "]");
        // Goes first: if the registration throws, no alias is announced for an address that is not
        // in force.
        m_service->Register(address, option);
        // The address is escaped because it becomes XML text: a name such as A&B would otherwise
        // make the message malformed.
        CNXMessage alias("", dispatcher, "", "<Alias><Name>" + CNXXMLDocument2::EscapeText(address) + "</Name></Alias>");
        DispatchAlias(dispatcher, alias);
        // The request succeeds either way, as it always has; but arrivals
        // nobody takes are only traced one by one at level 1, so the
        // operator who made the registration hears of it now.
        if (m_service->CountHandlers(address) == 0)
            scope(2) << "registered \"" << address << "\", but no component has a handler for it (the dispatcher \""
                     << dispatcher << "\" added none): its arrivals will go unhandled" << std::endl;
    }
    catch (CNXException& error)
    {
        ReportFailure(scope, request, "varoSvcRegister", error);
    }
    catch (...)
    {
        ReportUnhandled(scope, request, "varoSvcRegister",
                        "Failed to process VARO Register request: Caught Unhandled Exception.");
    }
    return 0;
}

int varoSvcSupportHandlers::handle_varoSvcUnregister(CNXXMLMsg2& request)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvcSupportHandlers::handle_varoSvcUnregister()"), 9);
    try
    {
        std::string address;
        CNXXMLDocument2 document;
        request.GetRequest(document);
        if (!SelectText(document, "varoSvcUnRegister/Address", address))
            throw CNXException("Removing a VARO Address", 1000, "Missing Required Parameter \"Address\"");
        // As in registering, the service acts first, so a failure here leaves the alias in place.
        m_service->Unregister(address);
        CNXMessage alias("", address, "", "<RemoveAlias><Name>" + CNXXMLDocument2::EscapeText(address) + "</Name></RemoveAlias>");
        DispatchAlias(address, alias);
    }
    catch (CNXException& error)
    {
        ReportFailure(scope, request, "varoSvcUnRegister", error);
    }
    catch (...)
    {
        ReportUnhandled(scope, request, "varoSvcSupportHandlers::handle_varoSvcUnregister()",
                        "Failed to process VARO UnRegister request: Caught Unhandled Exception.");
    }
    return 0;
}

int varoSvcSupportHandlers::handle_varoSvcStats(CNXXMLMsg2& request)
{
    KVTraceScope scope(m_traceInstance, KV_LOCATION("varoSvcSupportHandlers::handle_varoSvcStats()"), 9);
    try
    {
        CNXXMLDocument2 asked;
        request.GetRequest(asked);
        // Paging is read before the snapshot is taken, so a request that fails here costs no walk
        // over the addresses.
        CAddressPage page(asked);
        CNXXMLDocument2 document;
        // Once the client is gone, the snapshot still has the service's own counts, with the bus
        // shown as closed.
        CStatsDocument::Build(document, m_service->TakeStatsSnapshot(), page);
        request.SetResponse(document);
    }
    catch (CNXException& error)
    {
        const std::string text = "Failed to process VARO Stats request: [" + error.ReportErrorMessage() + "]";
        scope(1) << text << std::endl;
        request.SetErrorResponse("varoSvcSupportHandlers::handle_varoSvcStats()", 0, "Caught CNXException", text);
    }
    catch (...)
    {
        ReportUnhandled(scope, request, "varoSvcSupportHandlers::handle_varoSvcStats()",
                        "Failed to process VARO Stats request: Caught Unhandled Exception.");
    }
    return 0;
}
