#include "CLoadService.h"

#include "CComponentArgs.h"

#include <iostream>

CLoadService::CLoadService() : CComponentHost("varoLoad") {}

CLoadSettings CLoadService::Settings(int argc, ACE_TCHAR* argv[])
{
    CComponentArgs args("e:r:f:q:n:z:w:t:s",
                        "-e <echo address> -r <reply address> -f <counter address> -q <counter's report address> "
                        "[-n <count, default 100000>] [-z <payload bytes, default 100>] "
                        "[-w <requests in flight, default 256>] [-t <seconds per wait, default 30>] "
                        "[-s (stop the host when done)]");
    args.Parse(argc, argv);
    CLoadSettings settings;
    settings.m_soak.m_echoAddress = args.Required('e');
    settings.m_replyAddress = args.Required('r');
    settings.m_soak.m_floodAddress = args.Required('f');
    settings.m_soak.m_reportAddress = args.Required('q');
    settings.m_count = static_cast<std::uint64_t>(args.Number('n', 100000, 1, 1000000000));
    settings.m_soak.m_payloadSize = static_cast<std::size_t>(args.Number('z', 100, 1, 1 << 20));
    settings.m_soak.m_window = static_cast<std::size_t>(args.Number('w', 256, 1, 100000));
    settings.m_soak.m_timeout = std::chrono::seconds(args.Number('t', 30, 1, 3600));
    settings.m_stopHost = args.Has('s');
    return settings;
}

std::unique_ptr<CLoadComponent> CLoadService::Create(int argc, ACE_TCHAR* argv[])
{
    return std::make_unique<CLoadComponent>(Settings(argc, argv), std::cout);
}
