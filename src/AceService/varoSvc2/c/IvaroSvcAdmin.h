#ifndef VAROSVC2_IVAROSVCADMIN_H
#define VAROSVC2_IVAROSVCADMIN_H

#include "CStatsSnapshot.h"

#include "KVString.h"
#include "messaging/CDurable.h"

#include <string>
#include <vector>

// What the administrative handlers reach of their service: the service
// owns the handlers, so they know it only through this.
class IvaroSvcAdmin
{
public:
    virtual ~IvaroSvcAdmin() = default;

    virtual void Register(const KVString& address, const KVString& registerOption) = 0;
    virtual void Unregister(const KVString& address) = 0;
    // The figures operators see, from any thread, for as long as the
    // service object exists; after fini the bus shows as closed.
    virtual CStatsSnapshot TakeStatsSnapshot() = 0;
    // The inbound handlers whose key takes arrivals for `address` now.
    virtual int CountHandlers(const std::string& address) = 0;
    // What became of the messages of each durable address, from any
    // thread; none after fini.
    virtual std::vector<CDurableCounts> GetDurableCounts() = 0;
};

#endif
