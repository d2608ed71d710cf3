/*
 * Checks how message text is made fit for NATS headers and how server URLs are shown in public.
 * The encoding is tested alone first, then through a real natsMsg: AddHeaders writes the source,
 * the raw header is inspected, and Decode must give the same source back. No server is needed,
 * since the messages are never sent.
 */
#include "messaging/nats/CNatsCodec.h"
#include "messaging/nats/CNatsSettings.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <cstdlib>
#include <memory>

namespace
{
TEST(NatsCodecTest, PercentEncodingRoundTrips)
{
    // The last text looks like broken escapes. It survives only if the percent sign itself is
    // encoded, so that decoding never takes it for an escape.
    for (const std::string& text : {std::string(), std::string("plain-text_1.2~"), std::string("a b:c\r\n%"),
                                   std::string("\0\xff", 2), std::string("%zz%4")})
    {
        const std::string encoded = CNatsCodec::PercentEncode(text);
        EXPECT_EQ(encoded.find_first_of(" :\r\n"), std::string::npos) << encoded;
        EXPECT_EQ(CNatsCodec::PercentDecode(encoded), text);
    }
}

// A source is whatever text a component set. Written into a header as it
// is, a line break in it ends that header and starts one of the sender's
// choosing on the receiver's side.
TEST(NatsCodecTest, EverySourceTravelsInHeadersTheProtocolCarries)
{
    ASSERT_EQ(nats_Open(-1), NATS_OK);
    struct CCase
    {
        std::string m_source;
        const char* m_header;
    };
    // A tab inside the text may travel as it is. Line breaks, spaces at the edges and a NUL need
    // the encoded header; the length 8 keeps the text after the NUL.
    const CCase cases[] = {
        {"plain.source", CNatsCodec::s_sourceHeader},
        {"tab\tinside", CNatsCodec::s_sourceHeader},
        {"a\r\nVaro-Enc-x: =injected", CNatsCodec::s_encodedSourceHeader},
        {" edge ", CNatsCodec::s_encodedSourceHeader},
        {std::string("nul\0byte", 8), CNatsCodec::s_encodedSourceHeader},
    };
    for (const CCase& c : cases)
    {
        const std::string& source = c.m_source;
        SCOPED_TRACE(CNatsCodec::PercentEncode(source));
        CNXMessage sent(source, "codec.source", "", "contents");
        natsMsg* raw = nullptr;
        ASSERT_EQ(natsMsg_Create(&raw, "codec.source", nullptr, "contents", 8), NATS_OK);
        const std::unique_ptr<natsMsg, void (*)(natsMsg*)> msg(raw, &natsMsg_Destroy);
        ASSERT_EQ(CNatsCodec::AddHeaders(sent, msg.get()), NATS_OK);

        const char** keys = nullptr;
        int count = 0;
        ASSERT_EQ(natsMsgHeader_Keys(msg.get(), &keys, &count), NATS_OK);
        // The caller owns the array of keys but not the strings in it, which belong to the
        // message.
        const std::unique_ptr<const char*, void (*)(void*)> ownedKeys(keys, &std::free);
        // Exactly one header: the source goes into the plain or the encoded one, never both, and
        // the injected text adds none.
        ASSERT_EQ(count, 1);
        EXPECT_STREQ(keys[0], c.m_header);
        const char* value = nullptr;
        ASSERT_EQ(natsMsgHeader_Get(msg.get(), keys[0], &value), NATS_OK);
        const std::string text(value);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << keys[0] << ": " << text;
        EXPECT_NE(text.front(), ' ');
        EXPECT_NE(text.back(), ' ');

        CNXMessage received("", "", "", "");
        CNatsCodec::Decode(msg.get(), received);
        EXPECT_EQ(received.Source(), source);
    }
}

TEST(NatsCodecTest, UrlsAreShownWithoutCredentials)
{
    struct CCase
    {
        const char* m_url;
        const char* m_shown;
    };
    // In the last URL the password itself holds an "@", so everything up to the last one must go;
    // cutting at the first would show "ss@h:1".
    for (const CCase c : {CCase {"nats://h:4222", "nats://h:4222"}, CCase {"nats://u:p@h:4222", "nats://h:4222"},
                          CCase {"nats://tok@h:1", "nats://h:1"}, CCase {"nats://u:p@ss@h:1", "nats://h:1"}})
        EXPECT_EQ(RedactUrl(c.m_url), c.m_shown);
}
} // namespace
