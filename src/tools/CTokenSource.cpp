/*
 * Finds the admin token, with a named file taking precedence: once a file is given, its failures
 * throw and the environment is not consulted.
 */
#include "CTokenSource.h"

#include "CVaroFailure.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace
{
void DropTrailingBlanks(std::string& text)
{
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    // For text of blanks only, npos selects position 0 and everything goes; "abc \r" is cut after
    // index 2.
    text.erase(end == std::string::npos ? 0 : end + 1);
}
} // namespace

std::string CTokenSource::Read(const std::string& tokenFile)
{
    std::string token;
    if (!tokenFile.empty())
    {
        std::ifstream in(tokenFile);
        if (!in)
            throw CVaroFailure(VARO_EXIT_USAGE, "cannot read the token file '" + tokenFile +
                                                    "': " + std::strerror(errno));
        std::getline(in, token);
        DropTrailingBlanks(token);
        if (token.empty())
            throw CVaroFailure(VARO_EXIT_USAGE, "the token file '" + tokenFile +
                                                    "' holds no token on its first line");
        return token;
    }
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    if (const char* fromSetting = std::getenv("VARO_ADMIN_TOKEN"))
        token = fromSetting;
    DropTrailingBlanks(token);
    return token;
}
