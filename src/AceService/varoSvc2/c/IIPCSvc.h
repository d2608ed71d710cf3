#ifndef VAROSVC2_IIPCSVC_H
#define VAROSVC2_IIPCSVC_H

#include "KVString.h"
#include "messaging/CNXMessage.h"

#include <ace/Task.h>

// The framework's IPC service interface: what components reach through the
// dispatcher, whatever bus stands behind it.
class IIPCSvc : public ACE_Task_Base
{
public:
    explicit IIPCSvc(ACE_Thread_Manager* threadManager = nullptr) : ACE_Task_Base(threadManager) {}
    ~IIPCSvc() override = default;

    virtual int Send(CNXMessage& message) = 0;
    virtual void Register(const KVString& address, const KVString& registerOption) = 0;
    virtual void Unregister(const KVString& address) = 0;
    virtual bool NameCompare(const KVString& first, const KVString& second) = 0;
};

class IPCService : public IIPCSvc
{
public:
    explicit IPCService(ACE_Thread_Manager* threadManager = nullptr) : IIPCSvc(threadManager) {}
    ~IPCService() override = default;
};

#endif
