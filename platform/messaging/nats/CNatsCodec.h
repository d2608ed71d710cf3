#ifndef MESSAGING_NATS_CNATSCODEC_H
#define MESSAGING_NATS_CNATSCODEC_H

#include "messaging/CNXMessage.h"

#include <string>

typedef struct __natsMsg natsMsg;

// How a CNXMessage travels as a NATS message: destination = subject, reply
// address = reply subject, contents = payload, source = header
// "Varo-Source" (percent-encoded under "Varo-Source-Enc" when a header
// cannot carry it as it is), each attribute = a header of its own. An attribute whose
// key or value a header cannot carry as it is (control bytes, line breaks,
// edge blanks, an empty value, ':' in the key, or the reserved "Varo-"
// prefix) travels percent-encoded under "Varo-Enc-<key>;", its value as "="
// followed by the encoded value; so does a plain key that begins another
// header key of the message, which the receiving library could mix up.
class CNatsCodec
{
public:
    static constexpr const char* s_sourceHeader = "Varo-Source";
    static constexpr const char* s_encodedSourceHeader = "Varo-Source-Enc";
    static constexpr const char* s_encodedPrefix = "Varo-Enc-";

    // True when the message needs headers (a source or attributes).
    static bool NeedsHeaders(const CNXMessage& message)
    {
        return !message.Source().empty() || !message.GetMessageAttributes().empty();
    }
    // Adds the source and attribute headers to `msg`; returns the cnats
    // status of the first failure, 0 on success.
    static int AddHeaders(const CNXMessage& message, natsMsg* msg);
    // Everything of an arrived message into `message`, reusing its storage;
    // attributes ordered by key, since headers do not keep the order in
    // which they were set. May throw std::bad_alloc, leaving `message`
    // partly filled.
    static void Decode(natsMsg* msg, CNXMessage& message);

    static std::string PercentEncode(const std::string& text);
    static std::string PercentDecode(const std::string& text);
};

#endif
