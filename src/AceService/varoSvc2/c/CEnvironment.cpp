#include "CEnvironment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// putenv keeps the pointer it is given, so a string that dies after the
// call would leave a dangling entry. setenv copies name and value into the
// C library's own storage, which lives as long as the environment.
bool CEnvironment::Put(const std::string& name, const std::string& value, std::string& reason)
{
    if (::setenv(name.c_str(), value.c_str(), 1) == 0)
        return true;
    reason = std::strerror(errno);
    return false;
}
