/*
 * Maps register option texts to numbers through one fixed table, compared exactly and with case;
 * for an unknown text Find returns null where Require throws.
 */
#include "CRegisterOption.h"

#include "CNXException.h"

namespace
{
// A value does not lead back to one text: 0x04 is SHARED or LOAD_BALANCED, 0x12 is PEER or
// PARTIAL_PEER.
const CRegisterOption s_registerOptions[] = {
    {"UNIQUE", 0x08}, {"SUBSCRIBED", 0x10}, {"SHARED", 0x04},      {"LOAD_BALANCED", 0x04},
    {"LOCAL", 0x40},  {"PEER", 0x12},       {"PARTIAL_PEER", 0x12},
};
} // namespace

const CRegisterOption* CRegisterOption::Find(const std::string& text)
{
    for (const CRegisterOption& candidate : s_registerOptions)
        if (text == candidate.m_text)
            return &candidate;
    return nullptr;
}

const CRegisterOption& CRegisterOption::Require(const std::string& text)
{
    const CRegisterOption* option = Find(text);
    if (option == nullptr)
        throw CNXException("varoSvc::Register()", 0, "<" + text + ">:  not a valid register option");
    return *option;
}

bool CRegisterOption::IsPeer(const std::string& text) { return text == "PEER" || text == "PARTIAL_PEER"; }
