/*
 * Lets plain strings and literals convert to and from KVString without casts. The characters live
 * in the std::string base and the class adds no data of its own.
 */
#ifndef KVSTRING_H
#define KVSTRING_H

#include <functional>
#include <string>

// The framework's string: std::string value semantics, plus a virtual
// destructor so framework classes may hold and delete it polymorphically.
class KVString : public std::string
{
public:
    KVString() = default;
    KVString(const char* text) : std::string(text) {}
    // Keeps zero bytes inside the given length, where the constructor above stops at the first
    // one.
    KVString(const char* text, size_type length) : std::string(text, length) {}
    KVString(const std::string& text) : std::string(text) {}
    KVString(std::string&& text) noexcept : std::string(std::move(text)) {}
    KVString(const KVString&) = default;
    KVString(KVString&&) noexcept = default;
    KVString& operator=(const KVString&) = default;
    KVString& operator=(KVString&&) noexcept = default;
    KVString& operator=(const std::string& text) { std::string::operator=(text); return *this; }
    KVString& operator=(std::string&& text) noexcept { std::string::operator=(std::move(text)); return *this; }
    KVString& operator=(const char* text) { std::string::operator=(text); return *this; }
    virtual ~KVString() = default;
};

namespace std
{
// Lets KVString key an unordered container: hashing the base string keeps equal texts on equal
// hashes, as the inherited comparison requires.
template <>
struct hash<KVString>
{
    size_t operator()(const KVString& text) const noexcept { return hash<string>()(text); }
};
} // namespace std

#endif
