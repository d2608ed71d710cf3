#ifndef TOOLS_CADMINCOMMANDS_H
#define TOOLS_CADMINCOMMANDS_H

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <string>

class CNXMessage;
class CRequester;

// How varo reaches the admin gateway.
struct CAdminOptions
{
    std::string m_address = "varo.admin";
    std::chrono::milliseconds m_timeout {5000};
    std::string m_tokenFile;
    std::string m_url; // of the bus, as CBusUrl resolved it
    bool m_json = false;
    std::string m_pattern; // info and stats: only the addresses it matches
};

// varo admin info, stats, register and unregister: request documents to the
// admin gateway, which hands them to the service's support handlers. Info
// and stats ask page by page and show the pages joined.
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
    // A request that changes nothing, asked page by page from `firstPage`
    // addresses in the first (see CAdminPages), and the pages joined, as a
    // table or as JSON.
    int Show(const std::string& command, const std::string& root, std::size_t firstPage, Writer table, Writer json);
    CNXMessage Call(const std::string& command, const std::string& requestText, bool withToken);
    CNXMessage Ask(CRequester& requester, const std::string& requestText, const std::string& token);

    std::ostream& m_out;
    CAdminOptions m_options;
};

#endif
