#ifndef ADMIN_GATEWAY_CADMINTOKEN_H
#define ADMIN_GATEWAY_CADMINTOKEN_H

#include <string>

// The secret that requests changing the service must carry. It is never
// traced, printed or copied into an error text; the only thing that leaves
// this class is the outcome of a check.
class CAdminToken
{
public:
    enum class Outcome
    {
        Accepted,
        Missing,      // the request carries no token
        Invalid,      // a token that is not ours
        NotConfigured // the host has none: every change is refused
    };

    explicit CAdminToken(std::string secret) : m_secret(std::move(secret)) {}
    CAdminToken(const CAdminToken&) = delete;
    CAdminToken& operator=(const CAdminToken&) = delete;
    ~CAdminToken();

    bool IsConfigured() const { return !m_secret.empty(); }
    // `present` tells an absent attribute from an empty one; an empty token
    // counts as missing either way.
    Outcome Check(bool present, const std::string& offered) const;

    // Equal texts, in a time that depends on the lengths only, so that the
    // time of a refusal tells nothing about how much of the secret matched.
    static bool EqualInConstantTime(const std::string& expected, const std::string& offered);

private:
    std::string m_secret;
};

#endif
