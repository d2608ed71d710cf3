#ifndef EXAMPLES_LOAD_CLOADCOMPONENT_H
#define EXAMPLES_LOAD_CLOADCOMPONENT_H

#include "CSoakDriver.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <thread>

class CNXMessage;

struct CLoadSettings
{
    CSoakSettings m_soak;
    std::string m_replyAddress; // one of the bridge's addresses: echoes and reports come back here
    std::uint64_t m_count = 100000; // requests, and as many flood messages
    bool m_stopHost = false;        // end the host's event loop when done
};

// A soak from inside the host: on a thread of its own, once the echo
// answers, it sends the requests and then the flood through the bridge's
// send handler of its reply address, and prints one line of figures for
// each ("varoLoad: requests sent=... " and "varoLoad: flood sent=... "),
// then "varoLoad: done" (or "varoLoad: FAILED: <reason>").
class CLoadComponent : private CSoakDriver
{
public:
    CLoadComponent(CLoadSettings settings, std::ostream& out);
    ~CLoadComponent() override;

    // Throws CNXException when the bridge has no send handler for the reply
    // address; starts nothing then.
    void Start();
    // Ends the sending, joins the thread, withdraws the handler.
    void Stop() noexcept;

    // The handler under "INITIAL_DISPATCH_TYPE" for the reply address.
    int OnReply(CNXMessage& message);

private:
    void Send(const std::string& destination, const std::string& contents, bool wantReply) override;
    void Run();
    void Say(const std::string& text);

    const CLoadSettings m_load;
    std::ostream& m_out;
    std::thread m_thread;
};

#endif
