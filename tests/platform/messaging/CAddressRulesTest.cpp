#include "CBusTestFixture.h"

#include "messaging/CAddressRules.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
struct CAddressCase
{
    const char* m_address;
    bool m_concreteOk; // SendAsync, Publish, UNIQUE and PEER registrations
    bool m_patternOk;  // SUBSCRIBED, SHARED and LOCAL registrations
};

// The rows fall into three groups: good for both uses, good only as a pattern, and refused for
// both. A wildcard has to be a whole token, and '>' also has to be the last one, so "a.*.>" is a
// pattern while "a>b" and "a.>.b" are refused even where patterns are allowed. Bytes above 0x7f
// pass, as the UTF-8 row shows.
const CAddressCase s_addresses[] = {
    {"a", true, true},
    {"a.b.c", true, true},
    {"A-b_c.1:2/3", true, true},
    {"a*b", true, true}, // a '*' inside a token is plain text
    {"_PEER.local.client1.x", true, true},
    {"caf\xc3\xa9", true, true},
    {"*", false, true},
    {"a.*", false, true},
    {"*.b", false, true},
    {">", false, true},
    {"a.>", false, true},
    {"a.*.>", false, true},
    {"", false, false},
    {" ", false, false},
    {"a b", false, false},
    {"a\tb", false, false},
    {"a\nb", false, false},
    {"a\x01", false, false},
    {"a\x7f", false, false},
    {"a<b", false, false},
    {"a>b", false, false},
    {"a&b", false, false},
    {"a\"b", false, false},
    {"a'b", false, false},
    {".a", false, false},
    {"a.", false, false},
    {"a..b", false, false},
    {".", false, false},
    {"a.>.b", false, false},
    {">.a", false, false},
};

class AddressRulesTest : public CBusTestFixture, public ::testing::WithParamInterface<CAddressCase>
{
};

// Runs `operation` and says whether it was refused with an address error
// that names the address (control bytes escaped).
template <class Operation>
bool Refused(const std::string& address, Operation operation)
{
    // Only CNXException is caught; an exception of another type leaves the helper and fails the
    // test instead of counting as a refusal.
    try
    {
        operation();
        return false;
    }
    catch (const CNXException& error)
    {
        EXPECT_EQ(error.GetErrorCode(), VARO_ERR_ADDRESS);
        const std::string message = error.what();
        // The quoted address can be searched for only when it holds no control bytes. With "a b"
        // the message must contain it in quotes; with "a\tb" the check turns round, and no raw
        // control byte may show up in the message.
        if (address.find_first_of("\t\n\x01\x7f") == std::string::npos)
            EXPECT_NE(message.find("\"" + address + "\""), std::string::npos) << message;
        else
            EXPECT_EQ(message.find_first_of("\t\n\x01\x7f"), std::string::npos) << message;
        return true;
    }
}
} // namespace

TEST_P(AddressRulesTest, ClientRefusesWhatTheBusCannotCarry)
{
    const CAddressCase& row = GetParam();
    const std::string address = row.m_address;
    EXPECT_EQ(CAddressRules::IsAcceptable(address, false), row.m_concreteOk);
    EXPECT_EQ(CAddressRules::IsAcceptable(address, true), row.m_patternOk);

    CVARO client("inproc:");
    for (const unsigned long option : {VARO_REG_SUBSCRIBED, VARO_REG_SHARED, VARO_REG_LOCAL})
    {
        client.Unregister(address);
        EXPECT_EQ(Refused(address, [&] { client.Register(address, option); }), !row.m_patternOk) << option;
    }
    for (const unsigned long option : {VARO_REG_UNIQUE, VARO_REG_PEER})
    {
        client.Unregister(address);
        EXPECT_EQ(Refused(address, [&] { client.Register(address, option); }), !row.m_concreteOk) << option;
    }
    client.Unregister(address);
    const CNXMessage message("src", address, "", "x");
    EXPECT_EQ(Refused(address, [&] { client.SendAsync(message); }), !row.m_concreteOk);
    EXPECT_EQ(Refused(address, [&] { client.Publish(message); }), !row.m_concreteOk);
    // A thread that has sent nothing yet remembers no address that was
    // found concrete.
    std::thread fresh([&] {
        EXPECT_EQ(Refused(address, [&] { client.SendAsync(message); }), !row.m_concreteOk) << "a thread's first send";
    });
    fresh.join();
}

INSTANTIATE_TEST_SUITE_P(Addresses, AddressRulesTest, ::testing::ValuesIn(s_addresses));

// The pattern comes first, the subject second. A '*' stands for exactly one token and '>' for one
// or more trailing ones: "a.>" matches "a.b.c" but not "a", and "a.*.>" needs at least three
// tokens.
TEST(AddressRules, MatchesFollowsTokenWildcards)
{
    struct
    {
        const char* m_pattern;
        const char* m_subject;
        bool m_expected;
    } const cases[] = {
        {"a.b", "a.b", true},     {"a.b", "a.c", false},     {"a.b", "a.b.c", false},  {"a.b.c", "a.b", false},
        {"ab", "a", false},       {"a", "ab", false},        {"a.*", "a.b", true},     {"a.*", "a", false},
        {"a.*", "a.b.c", false},  {"*.b", "a.b", true},      {"*", "a", true},         {"*", "a.b", false},
        {"a.>", "a.b", true},     {"a.>", "a.b.c", true},    {"a.>", "a", false},      {">", "a", true},
        {">", "a.b", true},       {"a.*.>", "a.b.c", true},  {"a.*.>", "a.b", false},  {"*.*", "a.b", true},
        {"a.*.c", "a.b.c", true}, {"a.*.c", "a.b.d", false}, {"a.b.>", "a.c.d", false},
    };
    for (const auto& row : cases)
        EXPECT_EQ(CAddressRules::Matches(row.m_pattern, row.m_subject), row.m_expected)
            << row.m_pattern << " ~ " << row.m_subject;
}

// Which of a client's registrations can receive the same message; a pair
// missed here gives that message twice.
TEST(AddressRules, OverlapIsTrueWhenSomeAddressMatchesBoth)
{
    struct
    {
        const char* m_first;
        const char* m_second;
        bool m_expected;
    } const cases[] = {
        {"a.b", "a.b", true},       {"a.b", "a.c", false},    {"a.>", "a.b", true},    {"a.>", "a", false},
        {"a.*.x", "a.b.*", true},   {"a.*.x", "a.b.y", false}, {"a.*", "a.b.c", false}, {"a.*", "a.>", true},
        {">", "x.y.z", true},       {"*.b", "a.*", true},      {"a.b.>", "a.c.>", false}, {"a.b", "a.b.c", false},
    };
    for (const auto& row : cases)
    {
        EXPECT_EQ(CAddressRules::Overlap(row.m_first, row.m_second), row.m_expected) << row.m_first << " ~ " << row.m_second;
        EXPECT_EQ(CAddressRules::Overlap(row.m_second, row.m_first), row.m_expected) << row.m_second << " ~ " << row.m_first;
    }
}

TEST(AddressRules, NameCompareIsEqualityOrAPatternMatchEitherWay)
{
    struct
    {
        const char* m_first;
        const char* m_second;
        bool m_expected;
    } const cases[] = {
        {"a.b", "a.b", true},   {"a.b", "a.c", false},  {"a.*", "a.b", true}, {"a.b", "a.*", true},
        {"a.>", "a.b.c", true}, {"a.b.c", "a.>", true}, {"a.>", "b.c", false}, {"a.*", "a.b.c", false},
        {"a*b", "axb", false}, // '*' inside a token is literal
        {"", "", true},
    };
    CVARO client("inproc:");
    for (const auto& row : cases)
    {
        // The static rule and the client's method run on the same rows, so a change to one that
        // misses the other shows here.
        EXPECT_EQ(CAddressRules::NameCompare(row.m_first, row.m_second), row.m_expected)
            << row.m_first << " ~ " << row.m_second;
        EXPECT_EQ(client.NameCompare(row.m_first, row.m_second), row.m_expected)
            << row.m_first << " ~ " << row.m_second;
    }
}

// "opt.x" is an acceptable address, so the option alone causes the refusal. The message has to
// give the value in decimal: 0x14 is searched for as "20".
TEST(AddressRules, UnknownRegisterOptionIsRefusedNamingTheValue)
{
    CVARO client("inproc:");
    for (const unsigned long option : {0ul, 1ul, 0x14ul, 0x20ul, 0x80ul})
    {
        try
        {
            client.Register("opt.x", option);
            // Records the failure without ending the test, so the remaining options are still
            // tried.
            ADD_FAILURE() << "option " << option << " was accepted";
        }
        catch (const CNXException& error)
        {
            EXPECT_EQ(error.GetErrorCode(), VARO_ERR_OPTION);
            EXPECT_NE(std::string(error.what()).find(std::to_string(option)), std::string::npos) << error.what();
        }
    }
}
