#ifndef EXAMPLES_DEMOCLIENT_CDEMOCLIENTSERVICE_H
#define EXAMPLES_DEMOCLIENT_CDEMOCLIENTSERVICE_H

#include "CComponentService.h"
#include "CDemoClient.h"

#include <memory>

// varoDemoClient in the host:
// "-e <echo address> -r <reply address> -x <failing address> [-c <count>] [-t <seconds>] [-s]".
class CDemoClientService : public CComponentService
{
public:
    CDemoClientService();
    ~CDemoClientService() override;

    // The settings the words give; throws CComponentArgs::CError.
    static CDemoSettings Settings(int argc, ACE_TCHAR* argv[]);

protected:
    void Start(int argc, ACE_TCHAR* argv[]) override;
    void Stop() noexcept override;

private:
    std::unique_ptr<CDemoClient> m_client;
};

#endif
