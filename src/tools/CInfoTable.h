#ifndef TOOLS_CINFOTABLE_H
#define TOOLS_CINFOTABLE_H

#include <iosfwd>
#include <string>

class CNXXMLDocument2;

// The varoSvcInfo response: the registered addresses with their register
// options, then the alias dispatchers.
class CInfoTable
{
public:
    // Throws CVaroFailure (VARO_EXIT_ADMIN) when `responseText` is not a
    // varoSvcInfo document.
    static void Write(std::ostream& out, const std::string& responseText);
    // The same for programs, one line:
    // {"addresses":[{"address":..,"regopt":..}],"dispatchers":[..]}
    static void WriteJson(std::ostream& out, const std::string& responseText);

    // Loads the response document of the `command` reply; throws
    // CVaroFailure (VARO_EXIT_ADMIN) when it is not XML or its root is not
    // `root`.
    static void LoadResponse(CNXXMLDocument2& document, const std::string& responseText, const std::string& root,
                             const std::string& command);
};

#endif
