#ifndef EXAMPLES_ERRORHOOK_CERRORHOOKSERVICE_H
#define EXAMPLES_ERRORHOOK_CERRORHOOKSERVICE_H

#include "CComponentService.h"
#include "CErrorHook.h"

// varoErrorHook in the host: takes no arguments, prints to stdout.
class CErrorHookService : public CComponentHost<CErrorHook>
{
public:
    CErrorHookService();

protected:
    std::unique_ptr<CErrorHook> Create(int argc, ACE_TCHAR* argv[]) override;
};

#endif
