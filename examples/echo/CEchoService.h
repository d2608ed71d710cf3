/*
 * Plugs the echo component into the host through CComponentHost, with a Create override that
 * builds it from the service arguments.
 */
#ifndef EXAMPLES_ECHO_CECHOSERVICE_H
#define EXAMPLES_ECHO_CECHOSERVICE_H

#include "CComponentService.h"
#include "CEchoComponent.h"

// varoEcho in the host: "-a <address>".
class CEchoService : public CComponentHost<CEchoComponent>
{
public:
    CEchoService();

protected:
    std::unique_ptr<CEchoComponent> Create(int argc, ACE_TCHAR* argv[]) override;
};

#endif
