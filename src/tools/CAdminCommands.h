#ifndef TOOLS_CADMINCOMMANDS_H
#define TOOLS_CADMINCOMMANDS_H

#include <chrono>
#include <iosfwd>
#include <string>

class CNXMessage;

// How varo reaches the admin gateway.
struct CAdminOptions
{
    std::string m_address = "varo.admin";
    std::chrono::milliseconds m_timeout {5000};
    std::string m_tokenFile;
    std::string m_url; // of the bus, as CBusUrl resolved it
    bool m_json = false;
};

// varo admin info, stats, register and unregister: one request document each to
// the admin gateway, which hands it to the service's support handlers.
class CAdminCommands
{
public:
    CAdminCommands(std::ostream& out, const CAdminOptions& options) : m_out(out), m_options(options) {}

    int Info();
    int Stats();
    int Register(const std::string& address, const std::string& optionText, const std::string& dispatcher);
    int Unregister(const std::string& address);

    // The request documents as the support handlers read them.
    static std::string RegisterRequest(const std::string& address, const std::string& optionText,
                                       const std::string& dispatcher);
    static std::string UnregisterRequest(const std::string& address);
    // Throws CVaroFailure (VARO_EXIT_ADMIN) with the error of a reply
    // marked "error", in one line.
    static void CheckReply(const std::string& command, const CNXMessage& reply);

private:
    using Writer = void (*)(std::ostream& out, const std::string& responseText);
    // A request that changes nothing, and its response as a table or as JSON.
    int Show(const std::string& command, const std::string& requestText, Writer table, Writer json);
    CNXMessage Call(const std::string& command, const std::string& requestText, bool withToken);

    std::ostream& m_out;
    CAdminOptions m_options;
};

#endif
