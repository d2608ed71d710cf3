#include "CEchoService.h"

#include "CComponentArgs.h"

CEchoService::CEchoService() : CComponentService("varoEcho") {}

CEchoService::~CEchoService()
{
    Stop();
}

void CEchoService::Start(int argc, ACE_TCHAR* argv[])
{
    CComponentArgs args("a:", "-a <address>, e.g. \"-a demo.echo\"");
    args.Parse(argc, argv);
    auto echo = std::make_unique<CEchoComponent>(args.Required('a'));
    echo->Start();
    m_echo = std::move(echo);
}

void CEchoService::Stop() noexcept
{
    if (m_echo)
        m_echo->Stop();
    m_echo.reset();
}
