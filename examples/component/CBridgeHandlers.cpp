#include "CBridgeHandlers.h"

#include "CNXException.h"
#include "KVDispatchNames.h"
#include "dispatch/CBridgeStart.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CNXMessage.h"

#include <iostream>

namespace
{
using MessageServices = DispatchSvcTypenames<KVString, int, CNXMessage&>;
} // namespace

void CBridgeHandlers::Require(const std::string& address, const char* context)
{
    if (MessageServices::GetNameMgr()->GetKeyMgr(IPC_SEND_HANDLERS)->HasKey(address))
        return;
    // A bridge that failed to start registered nothing: its own cause,
    // reported before this, is what the operator has to mend, not this
    // component's configuration.
    if (CBridgeStart::LastFailed())
        throw CNXException(context, 0,
                           "the bridge (varoSvc2) did not start, so nothing registered '" + address +
                               "'; mend the bridge's failure, reported first, and this component starts with it");
    throw CNXException(context, 0,
                       "the bridge has not registered '" + address +
                           "'; list it under Subjects in varoSvc2's configuration and load varoSvc2 first in "
                           "svc.conf");
}

void CBridgeHandlers::Withdraw(void* owner) noexcept
{
    try
    {
        MessageServices::PurgeNameMgr_vp(owner);
    }
    catch (const std::exception& error)
    {
        std::cerr << "could not remove the handlers of a stopping component: " << error.what() << std::endl;
    }
}
