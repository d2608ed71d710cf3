#ifndef XML_CXMLTEXT_H
#define XML_CXMLTEXT_H

#include <cstddef>
#include <string>

// What every XML reader and writer of the platform agrees on: how text is
// parsed, how a byte offset is shown to a person, and which names are XML
// names. Kept free of the parser's types so any platform source may use it.
class CXMLText
{
public:
    // Parse options that keep a file as written: comments, declarations,
    // processing instructions and the whitespace between elements survive a
    // load and save, so rewriting a configuration changes only what changed.
    static unsigned int ParseOptions();

    // "line L, column C" (both from 1, columns in bytes) of `offset` in
    // `text`; "an unknown position" when the offset is negative or past the end.
    static std::string Position(const std::string& text, std::ptrdiff_t offset);

    // True when `name` may stand as an element or attribute name. Non-ASCII
    // bytes are accepted as name characters without further checks.
    static bool IsName(const std::string& name);
};

#endif
