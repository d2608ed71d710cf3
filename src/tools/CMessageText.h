#ifndef TOOLS_CMESSAGETEXT_H
#define TOOLS_CMESSAGETEXT_H

#include <iosfwd>
#include <string>

class CNXMessage;

// How varo shows what arrived from the bus. Texts from other senders can
// hold terminal control sequences, so what goes to a person has its control
// bytes (other than line breaks and tabs) shown as \xNN.
class CMessageText
{
public:
    static std::string Printable(const std::string& text);

    // The listen view: one field a line, a blank line after the message.
    static void Write(std::ostream& out, const CNXMessage& message);
};

#endif
