#ifndef TOOLS_CTOKENSOURCE_H
#define TOOLS_CTOKENSOURCE_H

#include <string>

// Where varo finds the admin token: the file given with --token-file (first
// line, trailing blanks dropped), else the setting VARO_ADMIN_TOKEN. The
// token itself is never a command-line word, since any user of the machine
// can read those.
class CTokenSource
{
public:
    // Empty when neither names one. A named file that cannot be read, or
    // holds no token, is a usage failure (CVaroFailure).
    static std::string Read(const std::string& tokenFile);
};

#endif
