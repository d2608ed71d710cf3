// The pieces of varo that decide what a person or a script sees: the info
// table, the token source, the error line of an admin reply, the message
// built from the command line.
#include "CAdminCommands.h"
#include "CBusCommands.h"
#include "CInfoTable.h"
#include "CMessageText.h"
#include "CTokenSource.h"
#include "CVaroFailure.h"

#include "messaging/CNXMessage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace
{
// One row of the info table test. m_name becomes the last part of the gtest name, so it may hold
// only letters, digits and underscores. m_table is compared as a whole, padding and blank lines
// included.
struct CInfoCase
{
    const char* m_name;
    const char* m_response;
    const char* m_table;
};

class InfoTableTest : public ::testing::TestWithParam<CInfoCase>
{
};

TEST_P(InfoTableTest, ShowsAddressesWithOptionsAndDispatchers)
{
    std::ostringstream out;
    CInfoTable::Write(out, GetParam().m_response);
    EXPECT_EQ(out.str(), GetParam().m_table);
}

// The first column is as wide as its longest entry plus two spaces. In "Full" the address
// orders.new.long.name has 20 characters, so REGOPT starts after 22. In "ControlBytes" the width
// is that of the escaped text, 8 characters, which gives 10, and the empty option leaves the two
// padding spaces at the line's end.
INSTANTIATE_TEST_SUITE_P(
    Responses, InfoTableTest,
    ::testing::Values(
        CInfoCase {"Full",
                   "<varoSvcInfo><Addresses><Address RegOpt=\"SUBSCRIBED\">varo.admin</Address>"
                   "<Address RegOpt=\"SHARED\">orders.new.long.name</Address></Addresses>"
                   "<Dispatchers><Dispatcher>orders</Dispatcher><Dispatcher>audit</Dispatcher></Dispatchers>"
                   "</varoSvcInfo>",
                   "ADDRESS               REGOPT\n"
                   "varo.admin            SUBSCRIBED\n"
                   "orders.new.long.name  SHARED\n"
                   "\nDISPATCHER\norders\naudit\n"},
        CInfoCase {"Empty", "<varoSvcInfo><Dispatchers/></varoSvcInfo>",
                   "ADDRESS  REGOPT\n(no addresses)\n\nDISPATCHER\n(no dispatchers)\n"},
        // Texts come from the service's configuration: no terminal control
        // sequence reaches the screen.
        CInfoCase {"ControlBytes",
                   "<varoSvcInfo><Addresses><Address RegOpt=\"\">a&#x1b;[2J</Address></Addresses>"
                   "<Dispatchers/></varoSvcInfo>",
                   "ADDRESS   REGOPT\na\\x1B[2J  \n\nDISPATCHER\n(no dispatchers)\n"}),
    [](const auto& test) { return std::string(test.param.m_name); });

// ADD_FAILURE instead of FAIL lets the loop go on to the remaining replies after one was wrongly
// accepted. An empty reply counts as a failure too, not as an empty table.
TEST(InfoTableFailureTest, AReplyThatIsNoInfoDocumentIsAnAdminFailure)
{
    for (const char* response : {"not xml", "<Other/>", ""})
    {
        std::ostringstream out;
        try
        {
            CInfoTable::Write(out, response);
            ADD_FAILURE() << "accepted: " << response;
        }
        catch (const CVaroFailure& failure)
        {
            EXPECT_EQ(failure.GetExitCode(), VARO_EXIT_ADMIN) << response;
        }
    }
}

// A token file and the setting VARO_ADMIN_TOKEN, restored afterwards.
class TokenSourceTest : public ::testing::Test
{
protected:
    // m_had is kept apart from m_old because a variable that is set but empty must be restored as
    // such, not removed. The file itself is only named here, which the missing-file test relies
    // on.
    void SetUp() override
    {
        if (const char* old = std::getenv("VARO_ADMIN_TOKEN"))
            m_old = old, m_had = true;
        ::unsetenv("VARO_ADMIN_TOKEN");
        m_file = ::testing::TempDir() + "varo-token-test";
    }
    void TearDown() override
    {
        std::remove(m_file.c_str());
        if (m_had)
            ::setenv("VARO_ADMIN_TOKEN", m_old.c_str(), 1);
        else
            ::unsetenv("VARO_ADMIN_TOKEN");
    }
    void WriteFile(const std::string& text) { std::ofstream(m_file) << text; }

    // Turns the outcome of a read into a value to compare: VARO_EXIT_OK stands for a read that
    // threw nothing. An exception of another type passes through and fails the test.
    static EVaroExit FailureOf(const std::string& file)
    {
        try
        {
            CTokenSource::Read(file);
        }
        catch (const CVaroFailure& failure)
        {
            return failure.GetExitCode();
        }
        return VARO_EXIT_OK;
    }

    std::string m_file;
    std::string m_old;
    bool m_had = false;
};

TEST_F(TokenSourceTest, TheFileWinsOverTheSettingAndLosesItsLineEnd)
{
    ::setenv("VARO_ADMIN_TOKEN", "from-setting", 1);
    // Only the first line counts, and both characters of its CR LF ending are dropped. An empty
    // path means no file was given, so the setting is used, and with neither there the token is
    // empty without a failure.
    WriteFile("from-file\r\nsecond line\n");
    EXPECT_EQ(CTokenSource::Read(m_file), "from-file");
    EXPECT_EQ(CTokenSource::Read(""), "from-setting");
    ::unsetenv("VARO_ADMIN_TOKEN");
    EXPECT_EQ(CTokenSource::Read(""), "");
}

TEST_F(TokenSourceTest, AMissingOrEmptyFileIsAUsageFailure)
{
    EXPECT_EQ(FailureOf(m_file), VARO_EXIT_USAGE);
    // A file with just a line end yields an empty token, which is refused like a missing file
    // instead of falling back to the setting.
    WriteFile("\n");
    EXPECT_EQ(FailureOf(m_file), VARO_EXIT_USAGE);
}

TEST(AdminReplyTest, AnErrorReplyBecomesOneLineWithSummaryCodeAndDetail)
{
    // The line break inside Detail must come out as a space, since the failure text has to stay on
    // one line.
    CNXMessage reply("varo.admin", "varo.reply.1", "",
                     "<Error><Source>varoAdminGateway</Source><Code>401</Code><Summary>admin token required</Summary>"
                     "<Detail>first\nsecond</Detail></Error>");
    reply.SetMessageAttribute("ADMIN_STATUS", "error");
    try
    {
        CAdminCommands::CheckReply("register", reply);
        FAIL() << "an error reply passed";
    }
    catch (const CVaroFailure& failure)
    {
        EXPECT_EQ(failure.GetExitCode(), VARO_EXIT_ADMIN);
        EXPECT_EQ(std::string(failure.what()), "admin register refused by varo.admin: admin token required (code "
                                               "401, from varoAdminGateway): first second");
    }
    // The error document is still in the reply, yet it passes now: the ADMIN_STATUS attribute
    // decides, not the contents.
    reply.SetMessageAttribute("ADMIN_STATUS", "ok");
    EXPECT_NO_THROW(CAdminCommands::CheckReply("register", reply));
}

TEST(AdminRequestTest, ParametersAreEscapedIntoTheRequestDocument)
{
    EXPECT_EQ(CAdminCommands::RegisterRequest("a.b", "SHARED", "x<y"),
              "<varoSvcRegister><Address>a.b</Address><RegOpt>SHARED</RegOpt><Dispatcher>x&lt;y</Dispatcher>"
              "</varoSvcRegister>");
    EXPECT_EQ(CAdminCommands::UnregisterRequest(""), "<varoSvcUnRegister><Address></Address></varoSvcUnRegister>");
}

TEST(MessageOptionsTest, AttributesSplitAtTheFirstEqualsSign)
{
    CMessageOptions options;
    options.m_address = "a.b";
    // "K=v=w" gives the name K and the value "v=w". "E=" gives an attribute with an empty value,
    // so its presence is checked with HasMessageAttribute. An empty name, as in "=v", is refused.
    options.m_attributes = {"K=v=w", "E="};
    const CNXMessage message = CBusCommands::BuildMessage(options);
    EXPECT_EQ(message.GetMessageAttribute("K"), "v=w");
    EXPECT_TRUE(message.HasMessageAttribute("E"));
    for (const char* bad : {"novalue", "=v"})
    {
        options.m_attributes = {bad};
        EXPECT_THROW(CBusCommands::BuildMessage(options), CVaroFailure) << bad;
    }
}

TEST(MessageTextTest, ControlBytesOtherThanLineBreaksAndTabsAreShownEscaped)
{
    // The length 11 is passed because the text ends in a NUL byte, which a plain C string
    // conversion would cut off.
    EXPECT_EQ(CMessageText::Printable(std::string("a\x1b[31m\n\tb\x7f\0", 11)), "a\\x1B[31m\n\tb\\x7F\\x00");
}
} // namespace
