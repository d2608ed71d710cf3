// The administrative requests, as the support handlers receive them: XML
// request documents dispatched under "KVSupportHandlers" to a running
// service. An input holds up to eight requests separated by NUL bytes, so
// that sequences (register, info, unregister) are fuzzed in one run.
#include "CModuleFuzzHost.h"
#include "FuzzRequire.h"

#include "CNXException.h"
#include "dispatch/DispatchSvc.h"
#include "xml/CNXXMLMsg2.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace
{
const char* const s_target = "admin requests";
const std::size_t s_maxRequests = 8;
std::unique_ptr<CModuleFuzzHost> s_host;

bool IsSupportRequest(const std::string& name)
{
    return name == "varoSvcInfo" || name == "varoSvcRegister" || name == "varoSvcUnRegister";
}

void Request(const std::string& text)
{
    CNXXMLMsg2 request;
    try
    {
        request = CNXXMLMsg2(text);
    }
    catch (const CNXException&)
    {
        return; // not XML: refused before any handler sees it
    }
    const std::string name = request.GetRequestName();
    if (!IsSupportRequest(name))
        return;
    const int result = DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>::GetNameMgr()
                           ->GetKeyMgr("KVSupportHandlers")
                           ->Dispatch(name, request);
    FuzzRequire(result == 0, s_target, "a support handler answers 0 and reports on the request");
    // The reply the requester is sent.
    (void)request.ToString();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    s_host = std::make_unique<CModuleFuzzHost>(s_target);
    s_host->WriteConfiguration("<varoSvc><Contact>fuzz</Contact><Description>admin requests</Description>"
                               "<ReceiveBuffer>4096</ReceiveBuffer><Subjects>"
                               "<Subject Name=\"fuzz.admin.base\" RegOpt=\"LOCAL\"/></Subjects></varoSvc>");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    varoSvc2* service = s_host->Start();
    FuzzRequire(service != nullptr, s_target, "the service starts with its fixed configuration");
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    for (std::size_t count = 0; count < s_maxRequests && start <= input.size(); ++count)
    {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        Request(input.substr(start, end - start));
        start = end + 1;
    }
    s_host->Stop(service);
    s_host->AfterRun();
    return 0;
}
