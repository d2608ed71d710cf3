#ifndef EXAMPLES_ERRORHOOK_CERRORHOOKSERVICE_H
#define EXAMPLES_ERRORHOOK_CERRORHOOKSERVICE_H

#include "CComponentService.h"
#include "CErrorHook.h"

#include <memory>

// varoErrorHook in the host: takes no arguments, prints to stdout.
class CErrorHookService : public CComponentService
{
public:
    CErrorHookService();
    ~CErrorHookService() override;

protected:
    void Start(int argc, ACE_TCHAR* argv[]) override;
    void Stop() noexcept override;

private:
    std::unique_ptr<CErrorHook> m_hook;
};

#endif
