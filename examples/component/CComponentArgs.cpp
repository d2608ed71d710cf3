#include "CComponentArgs.h"

#include <cerrno>
#include <cstdlib>

CComponentArgs::CComponentArgs(const std::string& optionLetters, const std::string& usage)
    : m_optionLetters(optionLetters), m_usage(usage) {}

void CComponentArgs::Parse(int argc, char* argv[])
{
    m_values.clear();
    for (int i = 0; i < argc; ++i)
    {
        const std::string word = argv[i] != nullptr ? argv[i] : "";
        if (word.size() < 2 || word[0] != '-' || word[1] == '-')
            Fail("unexpected word '" + word + "'");
        const char option = word[1];
        const std::string::size_type at = m_optionLetters.find(option);
        if (option == ':' || at == std::string::npos)
            Fail("unknown option -" + std::string(1, option));
        if (m_values.count(option) != 0)
            Fail("option -" + std::string(1, option) + " is given twice");
        const bool takesValue = at + 1 < m_optionLetters.size() && m_optionLetters[at + 1] == ':';
        if (!takesValue)
        {
            if (word.size() > 2)
                Fail("option -" + std::string(1, option) + " takes no value, got '" + word + "'");
            m_values[option] = "";
            continue;
        }
        if (word.size() > 2)
            m_values[option] = word.substr(2);
        else if (i + 1 < argc && argv[i + 1] != nullptr)
            m_values[option] = argv[++i];
        else
            Fail("option -" + std::string(1, option) + " needs a value");
    }
}

bool CComponentArgs::Has(char option) const
{
    return m_values.count(option) != 0;
}

std::string CComponentArgs::Text(char option, const std::string& fallback) const
{
    const auto found = m_values.find(option);
    return found == m_values.end() ? fallback : found->second;
}

long CComponentArgs::Number(char option, long fallback, long low, long high) const
{
    const auto found = m_values.find(option);
    if (found == m_values.end())
        return fallback;
    const std::string& text = found->second;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // An unconverted rest as in "12x", an empty text, overflow and a value outside the range all
    // end in the same error.
    if (text.empty() || *end != '\0' || errno == ERANGE || value < low || value > high)
        Fail("option -" + std::string(1, option) + " needs a whole number from " + std::to_string(low) + " to " +
             std::to_string(high) + ", got '" + text + "'");
    return value;
}

std::string CComponentArgs::Required(char option) const
{
    if (!Has(option))
        Fail("option -" + std::string(1, option) + " is missing");
    return Text(option);
}

void CComponentArgs::Fail(const std::string& what) const
{
    throw CError(what + "; the component takes " + m_usage);
}
