/*
 * Adapts a component's Start and Stop to ACE's init and fini, turning whatever Start throws into
 * one line on stderr and a result of -1, so no exception reaches ACE.
 */
#include "CComponentService.h"

#include <cstdio>
#include <exception>
#include <utility>

CComponentService::CComponentService(std::string name) : m_name(std::move(name)) {}

CComponentService::~CComponentService() = default;

int CComponentService::init(int argc, ACE_TCHAR* argv[])
{
    try
    {
        Start(argc, argv);
        return 0;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "%s: cannot start: %s\n", m_name.c_str(), error.what());
    }
    catch (...)
    {
        std::fprintf(stderr, "%s: cannot start: an unidentified exception\n", m_name.c_str());
    }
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
