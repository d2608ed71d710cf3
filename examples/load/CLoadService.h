#ifndef EXAMPLES_LOAD_CLOADSERVICE_H
#define EXAMPLES_LOAD_CLOADSERVICE_H

#include "CComponentService.h"
#include "CLoadComponent.h"

// varoLoad in the host; its arguments are in Settings.
class CLoadService : public CComponentHost<CLoadComponent>
{
public:
    CLoadService();

    static CLoadSettings Settings(int argc, ACE_TCHAR* argv[]);

protected:
    std::unique_ptr<CLoadComponent> Create(int argc, ACE_TCHAR* argv[]) override;
};

#endif
