#include "CSvcConfScan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace
{
struct CToken
{
    std::string m_text;
    int m_line;
    bool m_quoted;

    bool Is(const char* word) const { return !m_quoted && m_text == word; }
};

bool IsPunct(char c)
{
    return c == '{' || c == '}' || c == ':' || c == '(' || c == ')' || c == '*';
}

std::vector<CToken> Tokenize(std::string_view text)
{
    std::vector<CToken> tokens;
    int line = 1;
    std::string word;
    int wordLine = 1;
    auto flush = [&] {
        if (!word.empty())
            tokens.push_back({word, wordLine, false});
        word.clear();
    };
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '\n')
        {
            flush();
            ++line;
        }
        else if (std::isspace(static_cast<unsigned char>(c)))
        {
            flush();
        }
        else if (c == '#')
        {
            flush();
            while (i + 1 < text.size() && text[i + 1] != '\n')
                ++i;
        }
        else if (c == '"' || c == '\'')
        {
            flush();
            const int start = line;
            const size_t end = std::min(text.find(c, i + 1), text.size());
            const std::string_view quoted = text.substr(i + 1, end - i - 1);
            line += static_cast<int>(std::count(quoted.begin(), quoted.end(), '\n'));
            tokens.push_back({std::string(quoted), start, true});
            i = end;
        }
        else if (IsPunct(c))
        {
            flush();
            tokens.push_back({std::string(1, c), line, false});
        }
        else
        {
            if (word.empty())
                wordLine = line;
            word += c;
        }
    }
    flush();
    return tokens;
}

// File text as it may appear in the host's one line of refusal: a quoted
// path may hold line breaks, and any token other control bytes.
std::string Printable(const std::string& text)
{
    std::string shown;
    for (const char ch : text)
    {
        const unsigned char c = static_cast<unsigned char>(ch);
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        shown += (c < 0x20 || c == 0x7f) ? std::string(escaped) : std::string(1, ch);
    }
    return shown;
}

const CToken* At(const std::vector<CToken>& tokens, size_t i)
{
    return i < tokens.size() ? &tokens[i] : nullptr;
}

// `dynamic <name> <type> * <path>:<factory>()`: without the parentheses ACE
// takes <factory> for the address of a ready-made service object and calls
// into the function's code as if it were one. Returns the fault for the
// directive at `i`, if it has that form; a directive cut short or otherwise
// malformed is left to ACE, which reports it as a syntax error.
std::optional<CSvcConfScan::CFault> CheckFactory(const std::vector<CToken>& tokens, size_t i)
{
    size_t at = i + 3;
    if (const CToken* star = At(tokens, at); star != nullptr && star->Is("*"))
        ++at;
    // The library path, quoted or not; none in `:<factory>()`, a function
    // of the host itself.
    std::string path;
    if (const CToken* first = At(tokens, at); first != nullptr && !first->Is(":"))
    {
        path = first->m_text;
        ++at;
    }
    const CToken* colon = At(tokens, at);
    const CToken* factory = At(tokens, at + 1);
    const CToken* open = At(tokens, at + 2);
    if (colon == nullptr || !colon->Is(":") || factory == nullptr || factory->m_quoted || IsPunct(factory->m_text[0]))
        return std::nullopt;
    if (open != nullptr && open->Is("("))
        return std::nullopt;
    const std::string written = Printable(path + ":" + factory->m_text);
    return CSvcConfScan::CFault{tokens[i].m_line, "dynamic " + Printable(tokens[i + 1].m_text),
                                "the factory '" + written + "' has no '()', so ACE would take the function for a "
                                                            "service object and crash",
                                "write it as '" + written + "()'"};
}
}  // namespace

CSvcConfScan::CResult CSvcConfScan::Scan(std::string_view text)
{
    CResult result;
    // ACE reads the file as a C string: a NUL ends it there, silently.
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
    {
        const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + nul, '\n'));
        result.m_fault = CFault{line, "", "holds a NUL byte, where ACE would stop reading the file",
                                "save the file as plain text without NUL bytes"};
        return result;
    }

    const std::vector<CToken> tokens = Tokenize(text);
    std::vector<CEntry>& expected = result.m_expected;
    int depth = 0;
    for (size_t i = 0; i < tokens.size(); ++i)
    {
        const CToken& t = tokens[i];
        if (t.m_quoted)
            continue;
        if (t.m_text == "{")
            ++depth;
        else if (t.m_text == "}")
            depth = std::max(0, depth - 1);
        const CToken* next = At(tokens, i + 1);
        if (next == nullptr || next->m_quoted || IsPunct(next->m_text[0]))
            continue;
        if (t.m_text == "dynamic")
        {
            // Modules inside a stream body are made by a factory too.
            result.m_fault = CheckFactory(tokens, i);
            if (result.m_fault)
                return result;
        }
        if (depth != 0)
            continue;
        const std::string& name = next->m_text;
        auto known = std::find_if(expected.begin(), expected.end(), [&](const CEntry& e) { return e.m_name == name; });
        if (t.m_text == "dynamic" || t.m_text == "static")
        {
            if (known != expected.end())
            {
                const std::string shown = Printable(name);
                result.m_fault = CFault{t.m_line, t.m_text + " " + shown,
                                        "names the service '" + shown + "' again after line " +
                                            std::to_string(known->m_line) + ", and ACE would ignore it",
                                        "give each service a name of its own, or remove one of the two directives"};
                return result;
            }
            expected.push_back({name, t.m_line});
        }
        else if (t.m_text == "remove" && known != expected.end())
        {
            expected.erase(known);
        }
    }
    if (expected.empty())
        result.m_fault = CFault{0, "", "names no service to run",
                                "add a 'dynamic' directive for each service (docs/operations.md shows its form)"};
    return result;
}
