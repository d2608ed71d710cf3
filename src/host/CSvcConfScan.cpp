/*
 * Splits the configuration text into words, punctuation and quoted strings, then walks the tokens
 * once to build the list of expected services. The walk looks only at a keyword, the token after
 * it and the brace depth, so it needs no full grammar. Line numbers travel with the tokens into
 * the result.
 */
#include "CSvcConfScan.h"

#include <algorithm>
#include <cctype>

namespace
{
struct CToken
{
    std::string m_text;
    int m_line;
    bool m_quoted;
};

bool IsPunct(char c)
{
    return c == '{' || c == '}' || c == ':' || c == '(' || c == ')' || c == '*';
}

std::vector<CToken> Tokenize(std::istream& in)
{
    std::vector<CToken> tokens;
    int line = 1;
    std::string word;
    int wordLine = 1;
    // Ends the word being collected, if there is one. Every separator calls it, so "lib:make"
    // gives three tokens even without spaces.
    auto flush = [&] {
        if (!word.empty())
            tokens.push_back({word, wordLine, false});
        word.clear();
    };
    char c = 0;
    while (in.get(c))
    {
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
            // The comment swallows its own newline, so the line is counted here and not by the
            // newline branch.
            while (in.get(c) && c != '\n') {}
            ++line;
        }
        else if (c == '"' || c == '\'')
        {
            flush();
            const char quote = c;
            const int start = line;
            // Quoted text stays one token, whatever braces, '#' or newlines it holds, and carries
            // the line of its opening quote. Without a closing quote it runs to the end of input.
            std::string text;
            while (in.get(c) && c != quote)
            {
                if (c == '\n')
                    ++line;
                text += c;
            }
            tokens.push_back({text, start, true});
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
}  // namespace

std::vector<CSvcConfScan::CEntry> CSvcConfScan::Expected(std::istream& in)
{
    const std::vector<CToken> tokens = Tokenize(in);
    std::vector<CEntry> expected;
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
        // The depth is updated first, so an opening brace already hides its body. A quoted next
        // token is not taken as a name.
        if (depth != 0 || i + 1 >= tokens.size() || tokens[i + 1].m_quoted)
            continue;
        const std::string& name = tokens[i + 1].m_text;
        auto known = std::find_if(expected.begin(), expected.end(),
                                  [&](const CEntry& e) { return e.m_name == name; });
        if (t.m_text == "dynamic" || t.m_text == "static")
        {
            // A name given twice keeps its first place and line. One removed and then named again
            // goes to the end with its new line.
            if (known == expected.end())
                expected.push_back({name, t.m_line});
        }
        else if (t.m_text == "remove" && known != expected.end())
        {
            expected.erase(known);
        }
    }
    return expected;
}
