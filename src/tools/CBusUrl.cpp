/*
 * Works out the URL list of the bus and brings each entry into full form. Resolve picks one source
 * for the whole list, then splits it at commas and passes each trimmed entry to Completed, which
 * refuses it or fills in what it lacks. The name of the source travels along so that an error can
 * say which setting to correct.
 */
#include "CBusUrl.h"

#include "CVaroFailure.h"

#include <cctype>
#include <cstdlib>

const char* const CBusUrl::s_default = "nats://127.0.0.1:4222";

namespace
{
std::string Trimmed(const std::string& text)
{
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The prefix must be in lower case, since only the text is lowered. The cast to unsigned char is
// needed because tolower is undefined for negative values.
bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

std::string Completed(const std::string& entry, const std::string& from)
{
    if (entry.empty())
        throw CVaroFailure(VARO_EXIT_USAGE, "the bus URL list of " + from + " has an empty entry; separate "
                                                "nats://host:port URLs by single commas");
    // Tested before the "://" check, which would let an embedded URL written with slashes through
    // unchanged.
    if (StartsWithNoCase(entry, "inproc:"))
        throw CVaroFailure(VARO_EXIT_USAGE,
                           "the embedded bus (" + from + " is \"" + entry +
                               "\") is not for varo: it lives inside one process, so varo's own would reach "
                               "nobody; name the NATS server of the host instead, for example -s " +
                               CBusUrl::s_default);
    if (entry.find("://") != std::string::npos)
        return entry;
    // host:port or host alone, as the NATS tools take them.
    return "nats://" + entry + (entry.find(':') == std::string::npos ? ":4222" : "");
}
} // namespace

std::string CBusUrl::Resolve(const std::string& server)
{
    std::string list = server;
    std::string from = "-s/--server";
    if (list.empty())
    {
        // The bus's own setting first, then the one every NATS tool reads.
        for (const char* name : {"VARO_BUS_URL", "NATS_URL"})
        {
            // A variable set to the empty text counts as unset, so the next one gets its turn.
            const char* setting = std::getenv(name);
            if (setting != nullptr && *setting != '\0')
            {
                list = setting;
                from = name;
                break;
            }
        }
        if (list.empty())
            return s_default;
    }
    std::string resolved;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t comma = list.find(',', start);
        // A trailing comma leaves an empty last entry, which Completed refuses, as it does one of
        // blanks only.
        resolved += (resolved.empty() ? "" : ",") +
                    Completed(Trimmed(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start)),
                              from);
        if (comma == std::string::npos)
            return resolved;
        start = comma + 1;
    }
}
