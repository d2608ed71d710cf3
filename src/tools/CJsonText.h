#ifndef TOOLS_CJSONTEXT_H
#define TOOLS_CJSONTEXT_H

#include <iosfwd>
#include <string>

class CNXMessage;

// varo's --json output, for programs: one object a line, its texts escaped
// by nlohmann_json. JSON strings must be UTF-8, and texts from the bus need
// not be: in a text that is not, each broken sequence becomes U+FFFD,
// except in the contents, which are then given byte-exact as
// "contents_base64" instead. The attributes are written pair by pair, since
// a message may carry a key twice and a JSON object type keeps one.
class CJsonText
{
public:
    // `text` as a JSON string, quotes included.
    static std::string Quoted(const std::string& text);
    static bool IsUtf8(const std::string& text);
    static std::string Base64(const std::string& bytes);

    // {"source":..,"destination":..,"reply":..,"attributes":{..},"contents":..}
    // and a line break, flushed.
    static void WriteMessage(std::ostream& out, const CNXMessage& message);
};

#endif
