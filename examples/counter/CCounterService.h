#ifndef EXAMPLES_COUNTER_CCOUNTERSERVICE_H
#define EXAMPLES_COUNTER_CCOUNTERSERVICE_H

#include "CComponentService.h"
#include "CCounterComponent.h"

// varoCounter in the host: "-a <address> -r <report address>".
class CCounterService : public CComponentHost<CCounterComponent>
{
public:
    CCounterService();

protected:
    std::unique_ptr<CCounterComponent> Create(int argc, ACE_TCHAR* argv[]) override;
};

#endif
