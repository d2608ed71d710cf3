/*
 * Renders bus messages as text, with Write sending each field through Printable first.
 */
#include "CMessageText.h"

#include "messaging/CNXMessage.h"

#include <cstdio>
#include <ostream>

std::string CMessageText::Printable(const std::string& text)
{
    std::string shown;
    shown.reserve(text.size());
    // Taken as unsigned, since a signed char would make UTF-8 bytes negative and so escape them as
    // below 0x20.
    for (unsigned char c : text)
    {
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
        {
            // Four characters and the terminating null: byte 0x1B becomes \x1B.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        }
        else
            shown += static_cast<char>(c);
    }
    return shown;
}

void CMessageText::Write(std::ostream& out, const CNXMessage& message)
{
    out << "source: " << Printable(message.Source()) << '\n';
    out << "destination: " << Printable(message.Destination()) << '\n';
    out << "reply: " << Printable(message.Reply()) << '\n';
    for (const auto& attribute : message.GetMessageAttributes())
        out << "attribute " << Printable(attribute.first) << ": " << Printable(attribute.second) << '\n';
    out << "contents: " << Printable(message.Contents()) << "\n\n";
    // Shows each message at once even when the output is a pipe or a file.
    out.flush();
}
