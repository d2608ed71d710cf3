// The pieces of varo that decide what a person or a script sees: the info
// table, the token source, the error line of an admin reply, the message
// built from the command line, the JSON output, the bus URL.
#include "CAdminCommands.h"
#include "CAdminPages.h"
#include "CBusCommands.h"
#include "CBusUrl.h"
#include "CInfoTable.h"
#include "CJsonText.h"
#include "CMessageText.h"
#include "CStatsTable.h"
#include "CTokenSource.h"
#include "CVaroCli.h"
#include "CVaroFailure.h"

#include "CNatsServer.h"

#include "messaging/CNXMessage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// One row for the info table test: a service's XML answer and the exact text that must come out of
// it. The name becomes part of the test's name through the generator at the end of the suite, so
// it must be unique and made of letters, digits and underscores.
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
    // The whole output is compared, not a part of it, so padding, blank lines and trailing spaces
    // all count. A change of column spacing has to be made in the expected tables too.
    std::ostringstream out;
    CInfoTable::Write(out, GetParam().m_response);
    EXPECT_EQ(out.str(), GetParam().m_table);
}

// The first column is as wide as its longest entry plus two spaces, the heading included. In
// "Full" the longest address has 20 characters, so REGOPT starts after 22; in "Empty" the
// heading's own 7 give 9. "ControlBytes" shows that the width is taken after escaping: the escape
// byte becomes the four characters \x1B, the address 8 in all, and the heading is padded to 10.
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

// A standby address says whether this host serves it; the others say
// nothing of the kind.
TEST(StatsTableTest, AStandbyAddressShowsItsStateInTheTableAndTheJson)
{
    // Both addresses are UNIQUE, so the State attribute alone makes the difference between them.
    const std::string response =
        "<varoSvcStats><Host/><Service/><Bus/><Addresses>"
        "<Address Name=\"orders.leader\" RegOpt=\"UNIQUE\" State=\"standby\" Handlers=\"1\"/>"
        "<Address Name=\"orders.new\" RegOpt=\"UNIQUE\" Handlers=\"1\"/></Addresses></varoSvcStats>";
    std::ostringstream table;
    CStatsTable::Write(table, response);
    // The state shares the option's column: "UNIQUE standby" is 14 characters, so the plain UNIQUE
    // below it is padded to 16 with the two separating spaces. The leading line break ties the
    // match to the start of a row.
    EXPECT_NE(table.str().find("\norders.leader  UNIQUE standby  "), std::string::npos) << table.str();
    EXPECT_NE(table.str().find("\norders.new     UNIQUE          "), std::string::npos) << table.str();
    std::ostringstream json;
    CStatsTable::WriteJson(json, response);
    EXPECT_NE(json.str().find("\"address\":\"orders.leader\",\"regopt\":\"UNIQUE\",\"handlers\":1,\"state\":\"standby\""),
              std::string::npos)
        << json.str();
    // The search begins at the second address, since the first one rightly has a state. This
    // relies on the JSON keeping the order of the response.
    EXPECT_EQ(json.str().find("\"state\"", json.str().find("orders.new")), std::string::npos) << json.str();
}

// A durable address gets a line of what became of its messages, and its
// figures in the JSON; a plain address neither.
TEST(StatsTableTest, ADurableAddressShowsItsOutcomes)
{
    // The latency is given as a sum and a count, from which the table works out the mean: 700 us
    // over 7 acknowledgements is 100 us. A Pending of -1 stands for a figure that is not known:
    // the table says so in words, while the JSON passes the -1 on for the reader to interpret.
    const std::string response =
        "<varoSvcStats><Host/><Service/><Bus/><Addresses>"
        "<Address Name=\"orders.new\" RegOpt=\"SHARED\" Handlers=\"1\"><Durable Stream=\"ORDERS\" Consumer=\"worker\" "
        "Acknowledged=\"7\" Redelivered=\"2\" DeadLettered=\"1\" Terminated=\"0\" Released=\"3\" Pending=\"-1\" "
        "AckLatencySumUs=\"700\" AckLatencyCount=\"7\"/></Address>"
        "<Address Name=\"orders.plain\" RegOpt=\"SHARED\" Handlers=\"1\"/></Addresses></varoSvcStats>";
    std::ostringstream table;
    CStatsTable::Write(table, response);
    EXPECT_NE(table.str().find("\ndurable  orders.new: stream ORDERS, consumer worker, 7 acknowledged, 2 redelivered, "
                               "1 dead-lettered, 0 terminated, 3 released, pending unknown, acknowledged after 100 us "
                               "on average\n"),
              std::string::npos)
        << table.str();
    EXPECT_EQ(table.str().find("durable  orders.plain"), std::string::npos) << table.str();
    std::ostringstream json;
    CStatsTable::WriteJson(json, response);
    EXPECT_NE(json.str().find("\"durable\":{\"stream\":\"ORDERS\",\"consumer\":\"worker\",\"acknowledged\":7,"
                              "\"redelivered\":2,\"dead_lettered\":1,\"terminated\":0,\"released\":3,\"pending\":-1,"
                              "\"ack_latency_sum_us\":700,\"ack_latency_count\":7}"),
              std::string::npos)
        << json.str();
    EXPECT_EQ(json.str().find("\"durable\"", json.str().find("orders.plain")), std::string::npos) << json.str();
}

TEST(InfoTableFailureTest, AReplyThatIsNoInfoDocumentIsAnAdminFailure)
{
    // Three ways to be no info document: text that does not parse, XML with another root element,
    // and nothing at all. ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining inputs.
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
    // The old value is copied before the variable is unset, because the pointer from getenv need
    // not stay valid after the environment changes. m_had keeps a variable that was set but empty
    // apart from one that was not set, so that TearDown can restore either.
    void SetUp() override
    {
        if (const char* old = std::getenv("VARO_ADMIN_TOKEN"))
            m_old = old, m_had = true;
        ::unsetenv("VARO_ADMIN_TOKEN");
        // CTest runs each case as a process of its own, at the same time as
        // the others: a file of the process's own.
        m_file = ::testing::TempDir() + "varo-token-test-" + std::to_string(::getpid());
    }
    void TearDown() override
    {
        // A case that never wrote the file makes this fail without effect, so the result is not
        // looked at.
        std::remove(m_file.c_str());
        if (m_had)
            ::setenv("VARO_ADMIN_TOKEN", m_old.c_str(), 1);
        else
            ::unsetenv("VARO_ADMIN_TOKEN");
    }
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the next call reads it.
    void WriteFile(const std::string& text) { std::ofstream(m_file) << text; }

    // The exit code that reading this token file leads to, or VARO_EXIT_OK when a token was
    // returned. Only CVaroFailure is turned into a code; another exception goes on to the test
    // framework and fails the case.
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
    // The token is the first line without its end, and both the carriage return and the line feed
    // must go: a token with a stray "\r" would not match the one meant. What follows the first
    // line is ignored.
    WriteFile("from-file\r\nsecond line\n");
    EXPECT_EQ(CTokenSource::Read(m_file), "from-file");
    EXPECT_EQ(CTokenSource::Read(""), "from-setting");
    ::unsetenv("VARO_ADMIN_TOKEN");
    // With neither file nor setting the token is empty and nothing is thrown: going without a
    // token is allowed as long as no file was named.
    EXPECT_EQ(CTokenSource::Read(""), "");
}

TEST_F(TokenSourceTest, AMissingOrEmptyFileIsAUsageFailure)
{
    // The file does not exist yet, as SetUp only chooses its name. The second call finds one whose
    // first line is empty. Both fail, so a named file that yields no token is never quietly
    // treated as no token.
    EXPECT_EQ(FailureOf(m_file), VARO_EXIT_USAGE);
    WriteFile("\n");
    EXPECT_EQ(FailureOf(m_file), VARO_EXIT_USAGE);
}

TEST(AdminReplyTest, AnErrorReplyBecomesOneLineWithSummaryCodeAndDetail)
{
    // The Detail holds a line break on purpose: it must come out as a space, so that the failure
    // stays on one line for scripts and logs.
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
    // The contents are still the error document; only the status attribute has changed. That
    // attribute alone decides whether a reply is refused.
    reply.SetMessageAttribute("ADMIN_STATUS", "ok");
    EXPECT_NO_THROW(CAdminCommands::CheckReply("register", reply));
}

TEST(AdminPagesTest, PagesAreAskedForUntilTheListEndsAndJoinedInOrder)
{
    // One exchange of pages: the answers are fed in as a host would send them, and Next() is
    // checked after each. It is the index to ask for next, First plus Count of the page just
    // added.
    struct CCase
    {
        const char* m_name;
        std::vector<std::string> m_pages; // the answers, in order
        std::vector<std::size_t> m_nextAfter; // Next() after each
        std::string m_joined;
    };
    const std::string a = "<Address Name=\"a\"/>", b = "<Address Name=\"b\"/>", c = "<Address Name=\"c\"/>";
    const auto page = [](const std::string& marks, const std::string& addresses) {
        return "<varoSvcStats><Host/><Addresses " + marks + ">" + addresses + "</Addresses></varoSvcStats>";
    };
    // With two pages Next() goes 0+2=2, then 2+1=3, which reaches the total and ends the list. The
    // last case ends at 2 of 5, because an empty page must stop the asking or it would repeat the
    // same request for ever. The joined document keeps the first page's attributes, so Count still
    // says 2 where three addresses are listed. An empty list comes back as a self-closed element,
    // so the comparison also depends on how the XML is written out.
    const CCase cases[] = {
        {"a host that does not page: one answer is all",
         {"<varoSvcStats><Addresses>" + a + b + "</Addresses></varoSvcStats>"},
         {0},
         "<varoSvcStats><Addresses>" + a + b + "</Addresses></varoSvcStats>"},
        {"two pages",
         {page("Total=\"3\" First=\"0\" Count=\"2\"", a + b), page("Total=\"3\" First=\"2\" Count=\"1\"", c)},
         {2, 3},
         page("Total=\"3\" First=\"0\" Count=\"2\"", a + b + c)},
        {"no addresses", {page("Total=\"0\" First=\"0\" Count=\"0\"", "")}, {0},
         "<varoSvcStats><Host/><Addresses Total=\"0\" First=\"0\" Count=\"0\"/></varoSvcStats>"},
        {"an empty page before the total: addresses removed meanwhile",
         {page("Total=\"5\" First=\"0\" Count=\"2\"", a + b), page("Total=\"5\" First=\"2\" Count=\"0\"", "")},
         {2, 2},
         page("Total=\"5\" First=\"0\" Count=\"2\"", a + b)},
    };
    for (const CCase& test : cases)
    {
        SCOPED_TRACE(test.m_name);
        CAdminPages pages("varoSvcStats", "");
        for (std::size_t i = 0; i < test.m_pages.size(); ++i)
        {
            // Checked before each page, so that a list which counts itself complete too early
            // fails here instead of losing its later pages unnoticed.
            ASSERT_FALSE(pages.Done());
            pages.Add(test.m_pages[i], "stats");
            EXPECT_EQ(pages.Next(), test.m_nextAfter[i]);
        }
        EXPECT_TRUE(pages.Done());
        EXPECT_EQ(pages.Joined(), test.m_joined);
    }
    // An empty pattern leaves the attribute out altogether. A pattern stands inside a quoted
    // attribute, so its own quote must be escaped.
    EXPECT_EQ(CAdminPages("varoSvcInfo", "").Request(0, 2000), "<varoSvcInfo First=\"0\" Count=\"2000\"/>");
    EXPECT_EQ(CAdminPages("varoSvcStats", "a.\"*").Request(500, 250),
              "<varoSvcStats Pattern=\"a.&quot;*\" First=\"500\" Count=\"250\"/>");
    // The pages were to be of varoSvcInfo, but the helper builds varoSvcStats: an answer with
    // another root must not be joined in.
    CAdminPages wrong("varoSvcInfo", "");
    EXPECT_THROW(wrong.Add(page("", ""), "info"), CVaroFailure);
}

TEST(AdminPagesTest, PagesAreSizedFromWhatAnAddressTookAndNeverGrowPastATooLargeOne)
{
    // Ten addresses of 100 bytes each, of 1,000 in all.
    const auto page = [](std::size_t first) {
        std::string addresses;
        for (int i = 0; i < 10; ++i)
            addresses += "<Address Name=\"" + std::string(80, 'a') + "\"/>";
        return "<varoSvcInfo><Addresses Total=\"1000\" First=\"" + std::to_string(first) + "\" Count=\"10\">" +
               addresses + "</Addresses></varoSvcInfo>";
    };
    // The average includes the document around the addresses: page(0) has 1064 bytes for ten
    // addresses, so 106 each after rounding down. The budget given to the constructor is then 100
    // times that.
    const std::size_t perAddress = page(0).size() / 10;
    CAdminPages pages("varoSvcInfo", "", 10, 100 * perAddress);
    EXPECT_EQ(pages.PageSize(), 10u);
    pages.Add(page(0), "info");
    // 10600 bytes at 106 per address make room for 100, so the page grows from the 10 it started
    // with.
    EXPECT_EQ(pages.PageSize(), 100u);
    EXPECT_TRUE(pages.Shrink());
    EXPECT_EQ(pages.PageSize(), 50u);
    // This page again averages 106 bytes and would by itself allow 100 addresses. The size stays
    // at 50 because Shrink leaves a ceiling behind; without it the next request would be as large
    // as the one just refused.
    pages.Add(page(10), "info");
    EXPECT_EQ(pages.PageSize(), 50u) << "no larger than the one too large, halved";
    CAdminPages single("varoSvcInfo", "", 1);
    // A page of one cannot be halved. The false result tells the caller to give up rather than ask
    // for the same page again.
    EXPECT_FALSE(single.Shrink()) << "a single address that is too large is too large";
}

TEST(AdminPagesTest, OnlyTheGatewaysTooLargeErrorAsksForASmallerPage)
{
    const auto reply = [](const char* status, const std::string& contents) {
        CNXMessage message("varo.admin", "varo.reply.1", "", contents);
        message.SetMessageAttribute("ADMIN_STATUS", status);
        return message;
    };
    // Both the error status and the code 413 are needed: the same document under "ok", or another
    // code under "error", does not count. Contents that are no XML give false rather than an
    // exception, so the question can be put to any reply.
    const std::string tooLarge = "<Error><Source>varoAdminGateway</Source><Code>413</Code></Error>";
    EXPECT_TRUE(CAdminPages::IsTooLarge(reply("error", tooLarge)));
    EXPECT_FALSE(CAdminPages::IsTooLarge(reply("ok", tooLarge)));
    EXPECT_FALSE(CAdminPages::IsTooLarge(reply("error", "<Error><Code>500</Code></Error>")));
    EXPECT_FALSE(CAdminPages::IsTooLarge(reply("error", "not xml")));
}

TEST(AdminRequestTest, ParametersAreEscapedIntoTheRequestDocument)
{
    EXPECT_EQ(CAdminCommands::RegisterRequest("a.b", "SHARED", "x<y"),
              "<varoSvcRegister><Address>a.b</Address><RegOpt>SHARED</RegOpt><Dispatcher>x&lt;y</Dispatcher>"
              "</varoSvcRegister>");
    // An empty address still yields its element, as an opening and a closing tag.
    EXPECT_EQ(CAdminCommands::UnregisterRequest(""), "<varoSvcUnRegister><Address></Address></varoSvcUnRegister>");
}

TEST(MessageOptionsTest, AttributesSplitAtTheFirstEqualsSign)
{
    CMessageOptions options;
    options.m_address = "a.b";
    // "K=v=w" gives K the value "v=w", so values may contain the sign themselves. "E=" is an
    // attribute with an empty value, which is why its presence is asked for below. A name is
    // required, and so is the sign.
    options.m_attributes = {"K=v=w", "E="};
    std::istringstream noInput;
    const CNXMessage message = CBusCommands::BuildMessage(options, noInput);
    EXPECT_EQ(message.GetMessageAttribute("K"), "v=w");
    EXPECT_TRUE(message.HasMessageAttribute("E"));
    for (const char* bad : {"novalue", "=v"})
    {
        options.m_attributes = {bad};
        EXPECT_THROW(CBusCommands::BuildMessage(options, noInput), CVaroFailure) << bad;
    }
}

TEST(MessageOptionsTest, ContentsComeFromTheArgumentTheInputOrAFile)
{
    // The length is given because a plain C string would end at the inner NUL. The 14 bytes take
    // in the literal's closing NUL as well. Together with the 0xff they show that contents pass
    // through as bytes, not as text.
    const std::string bytes("line 1\n\0\xff end", 14);
    const std::string file = ::testing::TempDir() + "varo-contents-" + std::to_string(::getpid());
    std::ofstream(file, std::ios::binary) << bytes;
    CMessageOptions options;
    options.m_address = "a.b";
    std::istringstream input(bytes);

    options.m_contents = "-";
    EXPECT_EQ(CBusCommands::BuildMessage(options, input).Contents(), bytes);
    options.m_contents = "";
    options.m_contentsFile = file;
    // The stream was read to its end by the "-" before, so these bytes can only have come from the
    // file.
    EXPECT_EQ(CBusCommands::BuildMessage(options, input).Contents(), bytes);
    options.m_contents = "x";
    EXPECT_THROW(CBusCommands::BuildMessage(options, input), CVaroFailure) << "both an argument and a file";
    options.m_contents = "";
    options.m_contentsFile = file + ".missing";
    EXPECT_THROW(CBusCommands::BuildMessage(options, input), CVaroFailure) << "a missing file";
    std::remove(file.c_str());
}

TEST(JsonTextTest, StringsAreEscapedAndInvalidUtf8IsReplaced)
{
    // The texts are std::string because one contains a NUL. Some literals are split in two, since
    // a hex escape takes in every hex digit that follows: "\xffb" would be read as a single
    // escape. The number of replacements matters too: the surrogate's three bytes give three,
    // while the sequence cut short gives one.
    const struct
    {
        std::string m_text;
        const char* m_json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\n\t\r", "\"\\n\\t\\r\""},
        {std::string("\x1b\0\x7f", 3), "\"\\u001b\\u0000\x7f\""}, // DEL is no control character in JSON
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},       // a byte that starts nothing
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // an overlong '/'
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // a surrogate
        {"\xe2\x82", "\"\xef\xbf\xbd\""},  // cut short: one sequence, one replacement
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(CJsonText::Quoted(c.m_text), c.m_json) << c.m_text;
        // The expected answer is derived from the expected JSON: a text is valid exactly when no
        // replacement character (EF BF BD) was put in. This holds only while no case has that
        // character in its input.
        EXPECT_EQ(CJsonText::IsUtf8(c.m_text), std::string(c.m_json).find("\xef\xbf\xbd") == std::string::npos)
            << c.m_text;
    }
}

TEST(JsonTextTest, ContentsThatAreNotUtf8AreGivenInBase64)
{
    // One, two and three bytes cover both lengths of padding and none. FF 00 FE splits into the
    // six-bit values 63, 48, 3 and 62, which are "/wD+", so both of the alphabet's special
    // characters appear.
    EXPECT_EQ(CJsonText::Base64(""), "");
    EXPECT_EQ(CJsonText::Base64("f"), "Zg==");
    EXPECT_EQ(CJsonText::Base64("fo"), "Zm8=");
    EXPECT_EQ(CJsonText::Base64("foo"), "Zm9v");
    EXPECT_EQ(CJsonText::Base64(std::string("\xff\0\xfe", 3)), "/wD+");

    CNXMessage message("s", "d", "r", std::string("\xff\0\xfe", 3));
    message.SetMessageAttribute("K", "v\"");
    std::ostringstream out;
    CJsonText::WriteMessage(out, message);
    // The name of the last member tells a reader which form the contents have. The object ends
    // with a line break, so that a series of messages can be read line by line.
    EXPECT_EQ(out.str(), "{\"source\":\"s\",\"destination\":\"d\",\"reply\":\"r\",\"attributes\":{\"K\":\"v\\\"\"},"
                         "\"contents_base64\":\"/wD+\"}\n");
}

TEST(BusUrlTest, TheServerOptionTheSettingOrTheLocalDefault)
{
    const char* old = std::getenv("VARO_BUS_URL");
    // A copy, since the pointer from getenv may no longer be valid once the variable is changed
    // below.
    const std::string kept = old ? old : "";
    ::unsetenv("VARO_BUS_URL");
    ::unsetenv("NATS_URL");
    EXPECT_EQ(CBusUrl::Resolve(""), "nats://127.0.0.1:4222");
    // What is missing is filled in: the scheme, and port 4222 when none is given. A list is
    // treated entry by entry, with the space after the comma dropped and a user and password left
    // as they are.
    const struct
    {
        const char* m_server;
        const char* m_url;
    } cases[] = {
        {"nats://h:1", "nats://h:1"},
        {"h:1", "nats://h:1"},
        {"h", "nats://h:4222"},
        {"h:1, nats://u:p@g:2", "nats://h:1,nats://u:p@g:2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CBusUrl::Resolve(c.m_server), c.m_url) << c.m_server;
    ::setenv("NATS_URL", "n:4", 1);
    EXPECT_EQ(CBusUrl::Resolve(""), "nats://n:4") << "the NATS tools' setting when the bus's own is unset";
    ::setenv("VARO_BUS_URL", "e:3", 1);
    EXPECT_EQ(CBusUrl::Resolve(""), "nats://e:3") << "the bus's own setting wins over NATS_URL";
    ::unsetenv("NATS_URL");
    EXPECT_EQ(CBusUrl::Resolve("h:1"), "nats://h:1") << "the option wins over the setting";
    // The embedded bus is refused in either case of letters and also as one entry of a list. An
    // empty entry between two commas is an error rather than being skipped.
    for (const char* refused : {"inproc:", "INPROC:", "h:1,inproc:", "h:1,,g:2"})
        EXPECT_THROW(CBusUrl::Resolve(refused), CVaroFailure) << refused;
    ::setenv("VARO_BUS_URL", "inproc:", 1);
    EXPECT_THROW(CBusUrl::Resolve(""), CVaroFailure) << "the embedded bus from the setting";
    if (old)
        ::setenv("VARO_BUS_URL", kept.c_str(), 1);
    else
        ::unsetenv("VARO_BUS_URL");
}

TEST(MessageTextTest, ControlBytesOtherThanLineBreaksAndTabsAreShownEscaped)
{
    // Line breaks and tabs stay because they lay out the text. DEL is escaped here, although the
    // JSON output leaves it alone, because this text goes to a terminal.
    EXPECT_EQ(CMessageText::Printable(std::string("a\x1b[31m\n\tb\x7f\0", 11)), "a\\x1B[31m\n\tb\\x7F\\x00");
}
// Where an option stands on the line must not matter: each line below is
// parsed, and then fails only because no server listens on its port.
TEST(CommandLineTest, OptionsAreTakenWhereverTheyStand)
{
    const std::string server = "127.0.0.1:" + std::to_string(CNatsServer::FreePort());
    const std::string token = ::testing::TempDir() + "/cli-token-" + std::to_string(::getpid());
    std::ofstream(token) << "t\n";
    // Options stand before the command, between "admin" and its subcommand, and after the
    // operands. The token file must exist for the lines that name it, or they could fail before
    // the bus is tried; it also serves as the credentials file of the last line.
    const std::vector<std::vector<std::string>> lines = {
        {"--json", "admin", "stats", "-s", server},
        {"admin", "info", "-t", "1", "-s", server},
        {"admin", "info", "--admin-address", "a.b", "-s", server},
        {"admin", "register", "x.y", "SUBSCRIBED", "d", "--token-file", token, "-s", server},
        {"-s", server, "admin", "-t", "1", "--token-file", token, "unregister", "x.y"},
        {"request", "x.y", "--json", "-s", server},
        {"--json", "listen", "x.y", "-n", "1", "-s", server},
        {"--creds", token, "send", "x.y", "-s", server},
    };
    for (const auto& line : lines)
    {
        std::vector<std::string> words = {"varo"};
        words.insert(words.end(), line.begin(), line.end());
        // The pointers lead into the strings of words, so words must not change from here until
        // Run has returned. Both are built anew for each line, so nothing done to the arguments
        // carries over.
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        std::ostringstream out, err;
        std::istringstream in;
        std::string shown;
        for (const std::string& word : line)
            shown += word + " ";
        // The bus exit code is the proof that the line was understood: the run got as far as
        // connecting. Another code means it stopped earlier or went further.
        EXPECT_EQ(CVaroCli::Run(static_cast<int>(argv.size()), argv.data(), out, err, in), VARO_EXIT_BUS)
            << shown << ": " << err.str();
    }
    ::unsetenv("VARO_BUS_CREDS");
    std::remove(token.c_str());
}
} // namespace
