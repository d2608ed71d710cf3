#ifndef VAROSVC2_CENVIRONMENT_H
#define VAROSVC2_CENVIRONMENT_H

#include <string>

// The process environment, as the service writes to it.
class CEnvironment
{
public:
    // Makes the entry name=value. Returns the reason in `reason` when the
    // entry could not be made (a name with '=').
    static bool Put(const std::string& name, const std::string& value, std::string& reason);
};

#endif
