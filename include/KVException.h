#ifndef KVEXCEPTION_H
#define KVEXCEPTION_H

#include "CNXException.h"
#include "KVString.h"
#include "KVTypeName.h"

#include <string>

// The framework's own root exception.
class KVException : public CNXException
{
public:
    KVException(const char* context, unsigned long code, const char* message) : CNXException(context, code, message) {}
    KVException(const std::string& context, unsigned long code, const std::string& message)
        : CNXException(context, code, message)
    {
    }
    KVException(const KVException&) = default;
    ~KVException() override = default;
};

// Raised by a handle of type H; the context ends in "{<type name of H>}".
template <class H>
class KVSmartException : public KVException
{
public:
    KVSmartException(const char* context, unsigned long code, const char* message)
        : KVException(std::string(context ? context : "") + "{" + TypeName() + "}", code,
                      std::string(message ? message : ""))
    {
    }
    KVSmartException(const KVSmartException&) = default;
    ~KVSmartException() override = default;

    // Computed once per H (thread-safe one-time initialisation), kept until
    // static destruction.
    static const std::string& TypeName()
    {
        static const std::string s_typeName = kvtype::Name(typeid(H));
        return s_typeName;
    }
};

// A failure that concerns one object, carried as a copy in `object`.
template <class T>
class KVObjectException : public CNXException
{
public:
    KVObjectException(const KVString& context, unsigned long code, const KVString& message)
        : CNXException(static_cast<const std::string&>(context), code, static_cast<const std::string&>(message)),
          object(std::string(), std::string(), std::string(), std::string())
    {
    }
    KVObjectException(const KVObjectException&) = default;
    ~KVObjectException() override = default;

    void SetObject(const T& value) { object = value; }

    T object;
};

#endif
