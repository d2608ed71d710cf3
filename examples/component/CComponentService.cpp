#include "CComponentService.h"

#include "KVInitFailure.h"

#include <ace/Log_Msg.h>

#include <exception>
#include <utility>

CComponentService::CComponentService(std::string name) : m_name(std::move(name)) {}

CComponentService::~CComponentService() = default;

int CComponentService::init(int argc, ACE_TCHAR* argv[])
{
    std::string failure;
    try
    {
        Start(argc, argv);
        return 0;
    }
    catch (const std::exception& error)
    {
        failure = error.what();
    }
    catch (...)
    {
        failure = "an unidentified exception";
    }
    ACE_ERROR((LM_ERROR, ACE_TEXT("%C%C\n"), KV_INIT_FAILURE_MARK, failure.c_str()));
    return -1;
}

int CComponentService::fini()
{
    Stop();
    return 0;
}

void CComponentService::Delete(void* serviceObject)
{
    // ACE_Service_Object has a virtual destructor, so this runs the subclass's own.
    delete static_cast<ACE_Service_Object*>(serviceObject);
}
