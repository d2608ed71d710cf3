/*
 * Turns the text of a trace setting into a CTraceSettings, and lists of level numbers into bit
 * sets. Parse cuts the text at semicolons and hands each entry to ParseEntry, which splits it into
 * name, levels and destination and stores the result. The helpers pass views into the caller's
 * text, copying only what is kept or reported. The first fault ends the parse with a CNXException
 * that quotes the entry, so a caller never gets half-read settings.
 */
#include "trace/CTraceSettings.h"

#include "CNXException.h"
#include "KVLocation.h"

#include <string_view>

namespace
{
const char* const s_syntaxHint =
    "write entries like \"*=1,2;SystemTrace=1-3,6@file:trace.log\" (levels 1 to 31 as a list with ranges, or "
    "off; destination @stderr or @file:<path>; see docs/tracing.md)";

// Never returns, so callers go on without an else branch. The entry is passed down through the
// helpers only to be quoted here.
[[noreturn]] void Fail(std::string_view entry, const std::string& fault)
{
    throw CNXException(KV_LOCATION("CTraceSettings::Parse"), s_traceSettingsErrorCode,
                       "trace setting \"" + std::string(entry) + "\": " + fault + "; " + s_syntaxHint);
}

std::string_view Trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Decimal digits only (no sign, no inner spaces); at most nine of them, so
// the value cannot overflow before the 1..31 check refuses it.
bool ParseLevel(std::string_view text, long& level)
{
    if (text.empty() || text.size() > 9)
        return false;
    level = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        level = level * 10 + (c - '0');
    }
    return true;
}

long CheckedLevel(std::string_view entry, std::string_view text)
{
    long level = 0;
    if (!ParseLevel(text, level))
        Fail(entry, "\"" + std::string(text) + "\" is not a level number");
    // TraceLevelBit gives 0 exactly for the levels outside the range, so the limits are kept in
    // one place.
    if (TraceLevelBit(level) == 0)
        Fail(entry, "level " + std::to_string(level) + " is outside 1..31");
    return level;
}

// Builds the set item by item: "1-3,6" gives bits 1, 2 and 3 (2 + 4 + 8) and then bit 6 (64), 78
// in all. The word off counts only as the whole text; inside a list it is refused as not being a
// number.
TraceLevelSet ParseLevels(std::string_view entry, std::string_view text)
{
    if (text == "off")
        return 0;
    if (text.empty())
        Fail(entry, "no levels given (write off to disable an instance)");
    TraceLevelSet levels = 0;
    while (true)
    {
        const auto comma = text.find(',');
        const std::string_view item = Trim(text.substr(0, comma));
        // Also catches a trailing comma: "1," leaves an empty text for the next round.
        if (item.empty())
            Fail(entry, "an empty item in the level list");
        // Splits at the first dash, so "-3" fails on its empty low end and "1-2-3" on its high end
        // "2-3".
        const auto dash = item.find('-');
        if (dash == std::string_view::npos)
            levels |= TraceLevelBit(CheckedLevel(entry, item));
        else
        {
            const long low = CheckedLevel(entry, Trim(item.substr(0, dash)));
            const long high = CheckedLevel(entry, Trim(item.substr(dash + 1)));
            if (low > high)
                Fail(entry, "the range " + std::string(item) + " runs backwards");
            for (long level = low; level <= high; ++level)
                levels |= TraceLevelBit(level);
        }
        if (comma == std::string_view::npos)
            return levels;
        // The text shrinks by at least the comma each round, so the loop ends.
        text = text.substr(comma + 1);
    }
}

CTraceDestination ParseDestination(std::string_view entry, std::string_view text)
{
    constexpr std::string_view s_filePrefix = "file:";
    CTraceDestination destination;
    if (text == "stderr")
        destination.m_kind = CTraceDestination::EKind::Stderr;
    else if (text.substr(0, s_filePrefix.size()) == s_filePrefix)
    {
        destination.m_kind = CTraceDestination::EKind::File;
        // Spaces around the path are dropped, those inside it are kept.
        destination.m_path = std::string(Trim(text.substr(s_filePrefix.size())));
        if (destination.m_path.empty())
            Fail(entry, "file: names no path");
    }
    else
        Fail(entry, "unknown destination \"" + std::string(text) + "\" (stderr or file:<path>)");
    return destination;
}

void ParseEntry(std::string_view entry, CTraceSettings& settings, bool& defaultGiven)
{
    // Only the first "=" separates, so a file path may hold others.
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos)
        Fail(entry, "no '=' between the instance and its levels");
    const std::string_view name = Trim(entry.substr(0, equals));
    if (name.empty())
        Fail(entry, "no instance name before '=' (use * for every instance)");
    if (name.find_first_of(" \t@,") != std::string_view::npos)
        Fail(entry, "the instance name \"" + std::string(name) + "\" contains a space, '@' or ','");

    const std::string_view rest = entry.substr(equals + 1);
    // The first "@" ends the levels, and later ones belong to the path. A semicolon cannot appear
    // in a path, since Parse has already cut the text there.
    const auto at = rest.find('@');
    CTraceInstanceSetting setting;
    // The levels are required even when a destination follows: "A=@stderr" is refused.
    setting.m_levels = ParseLevels(entry, Trim(rest.substr(0, at)));
    if (at != std::string_view::npos)
        setting.m_destination = ParseDestination(entry, Trim(rest.substr(at + 1)));

    if (name == "*")
    {
        // The default is filled in before any entry is read, so the settings alone cannot show
        // whether "*" was given; the flag does.
        if (defaultGiven)
            Fail(entry, "* is given twice");
        defaultGiven = true;
        // Replaces levels and destination together; nothing of the built-in default is merged in.
        settings.m_default = setting;
    }
    else if (!settings.m_instances.emplace(std::string(name), setting).second)
        Fail(entry, "the instance " + std::string(name) + " is given twice");
}
} // namespace

// Unlike the text form, an empty list is accepted here and gives the empty set, which enables
// nothing.
TraceLevelSet TraceLevelsOf(const std::vector<long>& levels)
{
    TraceLevelSet set = 0;
    for (const long level : levels)
    {
        if (TraceLevelBit(level) == 0)
            throw CNXException(KV_LOCATION("TraceLevelsOf"), s_traceSettingsErrorCode,
                               "trace level " + std::to_string(level) + " is outside 1..31; use levels 1 to 31");
        set |= TraceLevelBit(level);
    }
    return set;
}

CTraceSettings CTraceSettings::Defaults()
{
    CTraceSettings settings;
    settings.m_default.m_levels = TraceLevelBit(1) | TraceLevelBit(2);
    return settings;
}

CTraceSettings CTraceSettings::Parse(const std::string& text)
{
    // Starting from the defaults means that a text naming only some instances leaves levels 1 and
    // 2 on for the rest: "SystemTrace=3" changes SystemTrace alone.
    CTraceSettings settings = Defaults();
    const std::string_view whole = Trim(text);
    // A bare off has no "=", so it must be caught before ParseEntry would refuse it.
    if (whole == "off")
    {
        settings.m_default.m_levels = 0;
        return settings;
    }
    bool defaultGiven = false;
    std::string_view rest = whole;
    while (!rest.empty())
    {
        const auto semicolon = rest.find(';');
        const std::string_view entry = Trim(rest.substr(0, semicolon));
        // Empty entries are skipped, so a trailing or doubled semicolon does no harm, unlike a
        // stray comma among the levels.
        if (!entry.empty())
            ParseEntry(entry, settings, defaultGiven);
        if (semicolon == std::string_view::npos)
            break;
        rest = rest.substr(semicolon + 1);
    }
    return settings;
}
