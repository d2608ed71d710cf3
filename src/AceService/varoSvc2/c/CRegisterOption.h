#ifndef VAROSVC2_CREGISTEROPTION_H
#define VAROSVC2_CREGISTEROPTION_H

#include <string>

// A register option as the configuration and the administrative requests
// name it, and the value the messaging client takes for it.
struct CRegisterOption
{
    const char* m_text;
    unsigned long m_value;

    // The option named `text`; null when it names none.
    static const CRegisterOption* Find(const std::string& text);
    // The option named `text`; throws CNXException when it names none.
    static const CRegisterOption& Require(const std::string& text);
    // "PEER" and "PARTIAL_PEER", by their texts.
    static bool IsPeer(const std::string& text);
    // The value of both peer options.
    static constexpr unsigned long s_peerValue = 0x12;
};

#endif
