#ifndef KVTYPENAME_H
#define KVTYPENAME_H

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <string>
#include <typeinfo>

namespace kvtype
{
// The readable run-time type name of `info`; the raw name when it cannot be
// demangled.
inline std::string Name(const std::type_info& info)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(info.name(), nullptr, nullptr, &status), std::free);
    return (status == 0 && demangled) ? std::string(demangled.get()) : std::string(info.name());
}
} // namespace kvtype

#endif
