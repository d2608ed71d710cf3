// The service's configuration reader: the input is the configuration file
// the service's arguments name, read by init as the host starts the
// service, registrations on the embedded bus included, then stopped as the
// host stops it.
#include "CModuleFuzzHost.h"

#include <cstdint>
#include <memory>
#include <string>

namespace
{
std::unique_ptr<CModuleFuzzHost> s_host;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    s_host = std::make_unique<CModuleFuzzHost>("configuration reader");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    s_host->WriteConfiguration(std::string(reinterpret_cast<const char*>(data), size));
    s_host->Stop(s_host->Start());
    s_host->AfterRun();
    return 0;
}
