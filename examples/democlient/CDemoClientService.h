#ifndef EXAMPLES_DEMOCLIENT_CDEMOCLIENTSERVICE_H
#define EXAMPLES_DEMOCLIENT_CDEMOCLIENTSERVICE_H

#include "CComponentService.h"
#include "CDemoClient.h"

// varoDemoClient in the host:
// "-e <echo address> -r <reply address> -x <failing address> [-c <count>] [-t <seconds>] [-s]".
class CDemoClientService : public CComponentHost<CDemoClient>
{
public:
    CDemoClientService();

    // The settings the words give; throws CComponentArgs::CError.
    static CDemoSettings Settings(int argc, ACE_TCHAR* argv[]);

protected:
    std::unique_ptr<CDemoClient> Create(int argc, ACE_TCHAR* argv[]) override;
};

#endif
