#include "CErrorHookService.h"

#include "CComponentArgs.h"

#include <iostream>

CErrorHookService::CErrorHookService() : CComponentService("varoErrorHook") {}

CErrorHookService::~CErrorHookService()
{
    Stop();
}

void CErrorHookService::Start(int argc, ACE_TCHAR* argv[])
{
    CComponentArgs args("", "no arguments");
    args.Parse(argc, argv);
    auto hook = std::make_unique<CErrorHook>(std::cout);
    hook->Start();
    m_hook = std::move(hook);
}

void CErrorHookService::Stop() noexcept
{
    if (m_hook)
        m_hook->Stop();
    m_hook.reset();
}
