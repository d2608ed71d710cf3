#include "CAdminToken.h"

#include <cstddef>

CAdminToken::~CAdminToken()
{
    // Leave no copy of the secret in freed memory.
    volatile char* bytes = m_secret.data();
    for (std::size_t i = 0; i < m_secret.size(); ++i)
        bytes[i] = 0;
}

CAdminToken::Outcome CAdminToken::Check(bool present, const std::string& offered) const
{
    if (!present || offered.empty())
        return Outcome::Missing;
    if (!IsConfigured())
        return Outcome::NotConfigured;
    return EqualInConstantTime(m_secret, offered) ? Outcome::Accepted : Outcome::Invalid;
}

bool CAdminToken::EqualInConstantTime(const std::string& expected, const std::string& offered)
{
    // Every byte of the offered text is looked at, against the secret
    // repeated, so neither a prefix match nor the secret's length shows in
    // the time beyond what the offered length already tells.
    if (expected.empty())
        return false;
    volatile unsigned char difference = expected.size() == offered.size() ? 0 : 1;
    for (std::size_t i = 0; i < offered.size(); ++i)
        difference = difference | static_cast<unsigned char>(offered[i] ^ expected[i % expected.size()]);
    return difference == 0;
}
