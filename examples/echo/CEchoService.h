#ifndef EXAMPLES_ECHO_CECHOSERVICE_H
#define EXAMPLES_ECHO_CECHOSERVICE_H

#include "CComponentService.h"
#include "CEchoComponent.h"

#include <memory>

// varoEcho in the host: "-a <address>".
class CEchoService : public CComponentService
{
public:
    CEchoService();
    ~CEchoService() override;

protected:
    void Start(int argc, ACE_TCHAR* argv[]) override;
    void Stop() noexcept override;

private:
    std::unique_ptr<CEchoComponent> m_echo;
};

#endif
