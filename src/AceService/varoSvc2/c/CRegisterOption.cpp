#include "CRegisterOption.h"

namespace
{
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

bool CRegisterOption::IsPeer(const std::string& text) { return text == "PEER" || text == "PARTIAL_PEER"; }
