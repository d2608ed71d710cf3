#include "messaging/nats/CNatsCodec.h"
#include "messaging/nats/CNatsSettings.h"

#include <gtest/gtest.h>

namespace
{
TEST(NatsCodecTest, PercentEncodingRoundTrips)
{
    for (const std::string& text : {std::string(), std::string("plain-text_1.2~"), std::string("a b:c\r\n%"),
                                   std::string("\0\xff", 2), std::string("%zz%4")})
    {
        const std::string encoded = CNatsCodec::PercentEncode(text);
        EXPECT_EQ(encoded.find_first_of(" :\r\n"), std::string::npos) << encoded;
        EXPECT_EQ(CNatsCodec::PercentDecode(encoded), text);
    }
}

TEST(NatsCodecTest, UrlsAreShownWithoutCredentials)
{
    struct CCase
    {
        const char* m_url;
        const char* m_shown;
    };
    for (const CCase c : {CCase {"nats://h:4222", "nats://h:4222"}, CCase {"nats://u:p@h:4222", "nats://h:4222"},
                          CCase {"nats://tok@h:1", "nats://h:1"}, CCase {"nats://u:p@ss@h:1", "nats://h:1"}})
        EXPECT_EQ(RedactUrl(c.m_url), c.m_shown);
}
} // namespace
