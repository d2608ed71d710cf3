#include "CCounterService.h"

#include "CComponentArgs.h"

CCounterService::CCounterService() : CComponentHost("varoCounter") {}

std::unique_ptr<CCounterComponent> CCounterService::Create(int argc, ACE_TCHAR* argv[])
{
    CComponentArgs args("a:r:", "-a <address> -r <report address>, e.g. \"-a soak.flood -r soak.flood.report\"");
    args.Parse(argc, argv);
    return std::make_unique<CCounterComponent>(args.Required('a'), args.Required('r'));
}
