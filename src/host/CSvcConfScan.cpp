#include "CSvcConfScan.h"

#include <algorithm>
#include <cctype>

namespace
{
struct Token
{
    std::string text;
    int line;
    bool quoted;
};

bool IsPunct(char c)
{
    return c == '{' || c == '}' || c == ':' || c == '(' || c == ')' || c == '*';
}

std::vector<Token> Tokenize(std::istream& in)
{
    std::vector<Token> tokens;
    int line = 1;
    std::string word;
    int wordLine = 1;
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
            while (in.get(c) && c != '\n') {}
            ++line;
        }
        else if (c == '"' || c == '\'')
        {
            flush();
            const char quote = c;
            const int start = line;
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

std::vector<CSvcConfScan::Entry> CSvcConfScan::Expected(std::istream& in)
{
    const std::vector<Token> tokens = Tokenize(in);
    std::vector<Entry> expected;
    int depth = 0;
    for (size_t i = 0; i < tokens.size(); ++i)
    {
        const Token& t = tokens[i];
        if (t.quoted)
            continue;
        if (t.text == "{")
            ++depth;
        else if (t.text == "}")
            depth = std::max(0, depth - 1);
        if (depth != 0 || i + 1 >= tokens.size() || tokens[i + 1].quoted)
            continue;
        const std::string& name = tokens[i + 1].text;
        auto known = std::find_if(expected.begin(), expected.end(),
                                  [&](const Entry& e) { return e.name == name; });
        if (t.text == "dynamic" || t.text == "static")
        {
            if (known == expected.end())
                expected.push_back({name, t.line});
        }
        else if (t.text == "remove" && known != expected.end())
        {
            expected.erase(known);
        }
    }
    return expected;
}
