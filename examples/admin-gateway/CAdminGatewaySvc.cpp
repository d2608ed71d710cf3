// The admin gateway as a service of varo-host. svc.conf, after the line of
// varoSvc2 (which must register the admin address on the bus):
//   dynamic varoAdminGateway Service_Object * varoAdminGateway:_make_varoAdminGateway() "-a varo.admin"
#include "CAdminGateway.h"

#include "KVLocation.h"
#include "trace/KVTrace.h"

#include <ace/Get_Opt.h>
#include <ace/Service_Object.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>

namespace
{
const char* const s_defaultAddress = "varo.admin";

class CAdminGatewaySvc : public ACE_Service_Object
{
public:
    int init(int argc, ACE_TCHAR* argv[]) override
    {
        KVTraceScope scope(m_traceInstance, KV_LOCATION("CAdminGatewaySvc::init()"), 9);
        std::string address = s_defaultAddress;
        // ACE hands over the service's own words only: argv[0] is the first.
        ACE_Get_Opt options(argc, argv, ACE_TEXT("a:"), 0);
        for (int option = options(); option != EOF; option = options())
        {
            if (option == 'a')
                address = options.opt_arg();
            else
            {
                scope(1) << "varoAdminGateway: unknown argument; it takes [-a <admin address>], default "
                         << s_defaultAddress << std::endl;
                return -1;
            }
        }
        if (options.opt_ind() < argc)
        {
            scope(1) << "varoAdminGateway: unexpected argument '" << argv[options.opt_ind()]
                     << "'; it takes [-a <admin address>]" << std::endl;
            return -1;
        }
        if (address.empty())
        {
            scope(1) << "varoAdminGateway: -a needs a bus address" << std::endl;
            return -1;
        }
        const char* token = std::getenv("VARO_ADMIN_TOKEN");
        try
        {
            m_gateway = std::make_unique<CAdminGateway>(address, token ? token : "");
            m_gateway->Start();
        }
        catch (std::exception& error)
        {
            scope(1) << "varoAdminGateway: cannot serve " << address << ": " << error.what() << std::endl;
            m_gateway.reset();
            return -1;
        }
        return 0;
    }

    int fini() override
    {
        KVTraceScope scope(m_traceInstance, KV_LOCATION("CAdminGatewaySvc::fini()"), 9);
        try
        {
            if (m_gateway)
                m_gateway->Stop();
        }
        catch (std::exception& error)
        {
            scope(1) << "varoAdminGateway: stopping failed: " << error.what() << std::endl;
        }
        return 0;
    }

    ~CAdminGatewaySvc() override
    {
        // A failed init leaves no handler behind, and fini has purged; no
        // request can still reach the gateway being destroyed here.
        if (m_gateway)
        {
            try
            {
                m_gateway->Stop();
            }
            catch (...)
            {
            }
        }
    }

private:
    KVString m_traceInstance = "SystemTrace";
    std::unique_ptr<CAdminGateway> m_gateway;
};

extern "C" void varoAdminGatewayDeleter(void* object)
{
    delete static_cast<ACE_Service_Object*>(object);
}
} // namespace

extern "C" __attribute__((visibility("default"))) ACE_Service_Object* _make_varoAdminGateway(
    void (**deleter)(void*))
{
    if (deleter != nullptr)
        *deleter = &varoAdminGatewayDeleter;
    return new (std::nothrow) CAdminGatewaySvc;
}
