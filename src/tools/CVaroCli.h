#ifndef TOOLS_CVAROCLI_H
#define TOOLS_CVAROCLI_H

#include <iosfwd>

// The command line of varo: parses, runs one command (reading contents
// given as "-" from `in`), and turns every failure into one line on `err`
// and its exit status.
class CVaroCli
{
public:
    static int Run(int argc, char** argv, std::ostream& out, std::ostream& err, std::istream& in);
};

#endif
