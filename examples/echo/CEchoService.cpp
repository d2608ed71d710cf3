/*
 * Reads the one required option, -a, and passes its value to the echo component as its address.
 */
#include "CEchoService.h"

#include "CComponentArgs.h"

CEchoService::CEchoService() : CComponentHost("varoEcho") {}

std::unique_ptr<CEchoComponent> CEchoService::Create(int argc, ACE_TCHAR* argv[])
{
    CComponentArgs args("a:", "-a <address>, e.g. \"-a demo.echo\"");
    args.Parse(argc, argv);
    return std::make_unique<CEchoComponent>(args.Required('a'));
}
