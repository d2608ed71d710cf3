#include "messaging/CDurable.h"

#include <gtest/gtest.h>

// Whether a stream subject keeps every message of an address decides
// whether a registration may use an existing stream and whether a send
// waits for the stream: a cover too wide loses messages, one too narrow
// refuses a sound stream.
TEST(CDurableTest, AStreamSubjectCapturesAnAddressOnlyWhenItTakesEveryMessageOfIt)
{
    struct CCase
    {
        const char* m_subject;
        const char* m_address;
        bool m_captures;
    };
    const CCase cases[] = {
        {"orders", "orders", true},
        {"orders", "orders.new", false},
        {"orders.new", "orders", false},
        {"orders.*", "orders.new", true},
        {"orders.*", "orders.*", true},
        {"orders.*", "orders.>", false}, // "orders.new.eu" escapes it
        {"orders.*", "orders", false},
        {"orders.>", "orders.new.eu", true},
        {"orders.>", "orders.*", true},
        {"orders.>", "orders.>", true},
        {"orders.>", "orders", false},
        {">", "orders.*.eu", true},
        {"*.new", "orders.new", true},
        {"*.new", "*.old", false},
        {"orders.new", "orders.*", false},
        {"orders.>", "invoices.>", false},
    };
    for (const CCase& c : cases)
        EXPECT_EQ(DurableCaptures(c.m_subject, c.m_address), c.m_captures) << c.m_subject << " / " << c.m_address;
}
