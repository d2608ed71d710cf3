#include "KVException.h"
#include "CNXException.h"
#include "messaging/CNXMessage.h"
#include "messaging/CVARO.h"

#include <gtest/gtest.h>

#include <sstream>

TEST(CNXMessage, CopyKeepsAddressesAttributesAndSendOption)
{
    CNXMessage original("s", "d", "r", std::string("bin\0ary", 7));
    original.SetMessageAttribute("b", "1");
    original.SetMessageAttribute("a", "2");
    original.SetMessageAttribute("b", "3"); // replaces in place
    original.SetSendOption(4);

    const CNXMessage copy(original);
    EXPECT_EQ(copy, original);
    EXPECT_EQ(copy.GetContents().size(), 7u);
    const CNXMessage::Attributes expected = {{"b", "3"}, {"a", "2"}};
    EXPECT_EQ(copy.GetMessageAttributes(), expected);
    EXPECT_EQ(copy.GetMessageAttribute("missing"), "");
    EXPECT_EQ(copy.GetSendOption(), 4u);

    CNXMessage other(copy);
    other.SetSendOption(5);
    EXPECT_NE(other, original) << "the send option is part of the message";
}

TEST(CNXMessage, InserterEscapesContentsAndCutsLongOnes)
{
    struct
    {
        std::string m_contents;
        std::string m_shown;
    } const cases[] = {
        {"plain", "contents[5]=\"plain\""},
        {"a\"b\\c", "contents[5]=\"a\\\"b\\\\c\""},
        {"line\nnext\x01\x7f", "contents[11]=\"line\\x0anext\\x01\\x7f\""},
        {std::string(300, 'x'), "contents[300]=\"" + std::string(256, 'x') + "...\""},
    };
    for (const auto& row : cases)
    {
        std::ostringstream out;
        out << CNXMessage("s", "d", "r", row.m_contents);
        EXPECT_NE(out.str().find(row.m_shown), std::string::npos) << out.str();
        EXPECT_EQ(out.str().find('\n'), std::string::npos);
    }
    CNXMessage withAttribute("s", "d", "r", "");
    withAttribute.SetMessageAttribute("TRANSPORT_TYPE", "VARO");
    std::ostringstream out;
    out << withAttribute;
    EXPECT_EQ(out.str(), "CNXMessage{source=\"s\", destination=\"d\", reply=\"r\", attributes={TRANSPORT_TYPE=VARO}, "
                         "contents[0]=\"\"}");
}

TEST(CNXMessage, InserterHidesCredentialAttributes)
{
    struct
    {
        const char* m_key;
        bool m_hidden;
    } const cases[] = {
        {"ADMIN_TOKEN", true},     {"admin_token", true},  {"Password", true},
        {"X-Client-Secret", true}, {"CREDENTIALS", true},  {"TRANSPORT_TYPE", false},
        {"ADMIN_STATUS", false},
    };
    for (const auto& row : cases)
    {
        CNXMessage message("s", "d", "r", "");
        message.SetMessageAttribute(row.m_key, "s3cr3t-value");
        std::ostringstream out;
        out << message;
        const bool shown = out.str().find("s3cr3t-value") != std::string::npos;
        EXPECT_EQ(shown, !row.m_hidden) << row.m_key << ": " << out.str();
        EXPECT_NE(out.str().find(std::string(row.m_key) + "="), std::string::npos) << "the key itself stays visible";
    }
}

TEST(CNXException, TextsAndReport)
{
    CNXException error("ctx", 12, "went wrong");
    EXPECT_STREQ(error.what(), "went wrong");
    EXPECT_EQ(error.ReportErrorMessage(), "ctx: went wrong (code 12)");
    std::ostringstream out;
    out << error;
    EXPECT_EQ(out.str(), "ctx: went wrong (code 12)");

    error.SetError("other", 0, "replaced");
    EXPECT_STREQ(error.what(), "went wrong") << "what() keeps the text given at construction";
    EXPECT_EQ(error.ReportErrorMessage(), "other: replaced (code 0)");

    const CNXException fromNull(nullptr, 1, nullptr);
    EXPECT_STREQ(fromNull.what(), "");
    EXPECT_EQ(fromNull.GetErrorContext(), "");

    const CVAROError clientError("CVARO", 3, "no bus");
    const CNXException& asBase = clientError;
    EXPECT_EQ(asBase.ReportErrorMessage(), "CVARO: no bus (code 3)");
}
