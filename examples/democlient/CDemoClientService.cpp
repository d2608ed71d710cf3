/*
 * Turns the component's argument words into a CDemoSettings and builds the demo client from it, so
 * bad arguments throw before a client exists.
 */
#include "CDemoClientService.h"

#include "CComponentArgs.h"

#include <iostream>

CDemoClientService::CDemoClientService() : CComponentHost("varoDemoClient") {}

CDemoSettings CDemoClientService::Settings(int argc, ACE_TCHAR* argv[])
{
    CComponentArgs args("e:r:x:c:t:s",
                        "-e <echo address> -r <reply address> -x <failing address> [-c <count, default 1000>] "
                        "[-t <seconds per wait, default 30>] [-s (stop the host when done)]");
    args.Parse(argc, argv);
    CDemoSettings settings;
    settings.m_echoAddress = args.Required('e');
    settings.m_replyAddress = args.Required('r');
    settings.m_failAddress = args.Required('x');
    settings.m_count = args.Number('c', 1000, 1, 1000000);
    // The number is read as whole seconds, 1 to 3600, and converts implicitly to the milliseconds
    // of m_timeout: the default 30 becomes 30000 ms.
    settings.m_timeout = std::chrono::seconds(args.Number('t', 30, 1, 3600));
    settings.m_stopHost = args.Has('s');
    return settings;
}

std::unique_ptr<CDemoClient> CDemoClientService::Create(int argc, ACE_TCHAR* argv[])
{
    return std::make_unique<CDemoClient>(Settings(argc, argv), std::cout);
}
