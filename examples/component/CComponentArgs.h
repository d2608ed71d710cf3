#ifndef EXAMPLES_COMPONENT_CCOMPONENTARGS_H
#define EXAMPLES_COMPONENT_CCOMPONENTARGS_H

#include <map>
#include <stdexcept>
#include <string>

// The service arguments of a component: single-letter options, each given at
// most once, some with a value. ACE hands a service only its own words, so
// argv[0] is the first option and argc may be 0.
class CComponentArgs
{
public:
    // Thrown with a text that names the offending word and the usage.
    class CError : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    // `optionLetters` lists the letters of the options, a letter followed by
    // ':' takes a value ("a:c:s"); `usage` is shown in every error
    // ("-a <address> [-s]").
    CComponentArgs(const std::string& optionLetters, const std::string& usage);

    void Parse(int argc, char* argv[]);

    bool Has(char option) const;
    // The value given, or `fallback` when the option is absent.
    std::string Text(char option, const std::string& fallback = std::string()) const;
    // The value as a whole number within [low, high], or `fallback`.
    long Number(char option, long fallback, long low, long high) const;
    // Throws when the option is absent.
    std::string Required(char option) const;

private:
    [[noreturn]] void Fail(const std::string& what) const;

    std::string m_optionLetters;
    std::string m_usage;
    std::map<char, std::string> m_values;
};

#endif
