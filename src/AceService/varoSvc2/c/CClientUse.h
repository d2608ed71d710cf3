#ifndef VAROSVC2_CCLIENTUSE_H
#define VAROSVC2_CCLIENTUSE_H

#include "CClientUsers.h"
#include "varoSvc2.h"

#include "KVException.h"

// The client for one operation of a direct caller, counted in the service's
// client users while it lasts so that RetireClient cannot delete the client
// under it. Refused, with `site` as the context, once retired.
// Defined in the header: NameCompare, which the inbound dispatch calls for
// every key of every arrival, makes one.
class CClientUse
{
public:
    CClientUse(varoSvc2& service, const char* site) : m_users(service.m_clientUsers)
    {
        if (!m_users.Enter())
            throw CNXException(site, 0, "the service is stopped: its messaging client is gone");
        try
        {
            m_client = service.GetCVARO();
        }
        catch (...)
        {
            m_users.Leave();
            throw;
        }
    }
    CClientUse(const CClientUse&) = delete;
    CClientUse& operator=(const CClientUse&) = delete;
    ~CClientUse() { m_users.Leave(); }
    CVARO* operator->() const { return m_client; }

private:
    CClientUsers& m_users;
    CVARO* m_client = nullptr;
};

#endif
