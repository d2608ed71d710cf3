// The configuration reader on its own: what a document makes of the
// settings, without a bus or a service.
#include "CServiceSettings.h"

#include "CNXException.h"
#include "config/CNXXMLData.h"
#include "trace/KVTrace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// The three items that ReadServiceSettings insists on, with a buffer above the minimum of 255, so
// that a test can add subjects without running into the errors for service items.
const char* const s_head = "<Contact>desk</Contact><Description>orders</Description><ReceiveBuffer>4096</ReceiveBuffer>";

class ServiceSettingsTest : public ::testing::Test
{
protected:
    // Wraps the items in the elements that the path "Services/varoSvc" names; the two have to
    // change together. The scope uses the trace name that m_trace captures, which is how the tests
    // can find the lines the reader writes. Errors in the service items leave here as exceptions,
    // whereas a refused subject comes back inside the settings.
    CServiceSettings Read(const std::string& items)
    {
        CNXXMLData data;
        data.Load("<Services><varoSvc>" + items + "</varoSvc></Services>", "settings.xml", "Services/varoSvc");
        KVTraceScope scope("SettingsTrace", "ServiceSettingsTest", 9);
        return ReadServiceSettings(data, scope);
    }

    // Gets the text out of the stored exception by throwing it again, since an exception_ptr gives
    // no direct access to its object. Returns an empty string when nothing was refused; an
    // exception that is not a CNXException passes on to the test.
    static std::string Refusal(const CServiceSettings& settings)
    {
        try
        {
            // std::rethrow_exception must not be given a null pointer, so the settings without a
            // refusal are sorted out first.
            if (settings.m_refusal)
                std::rethrow_exception(settings.m_refusal);
        }
        catch (CNXException& error)
        {
            return error.GetErrorMessage();
        }
        return "";
    }

    CTraceCapture m_trace {"SettingsTrace"};
};
} // namespace

TEST_F(ServiceSettingsTest, ReadsTheServiceAndEachSubjectsLastValues)
{
    // Subject "a" has a Topic, so its address is "b"; subject "c" has none, so its name serves as
    // the address. Subject "c" also gives two items twice, as attribute and as child element, and
    // the element wins: UNIQUE becomes SHARED and a retry of 1 becomes 5.
    const CServiceSettings settings =
        Read(std::string("<TraceInstance>Orders</TraceInstance>") + s_head +
             R"(<Subjects>)"
             R"(<Subject Name="a" Topic="b" RegOpt="UNIQUE" Env="ORDERS" RegisterRetry="2" Standby="true"/>)"
             R"(<Subject Name="c" RegOpt="UNIQUE" RegisterRetry="1"><RegOpt>SHARED</RegOpt>)"
             R"(<RegisterRetry>5</RegisterRetry><Standby>false</Standby></Subject>)"
             R"(</Subjects>)");
    EXPECT_EQ(settings.m_traceInstance, "Orders");
    EXPECT_EQ(settings.m_contact, "desk");
    EXPECT_EQ(settings.m_description, "orders");
    EXPECT_EQ(settings.m_receiveBuffer, 4096);
    EXPECT_FALSE(settings.m_refusal);
    ASSERT_EQ(settings.m_subjects.size(), 2U);
    const CServiceSettings::CSubject& first = settings.m_subjects[0];
    EXPECT_EQ(first.m_address, "b");
    EXPECT_EQ(first.m_registerOption, "UNIQUE");
    EXPECT_EQ(first.m_environmentVariable, "ORDERS");
    EXPECT_EQ(first.m_registerRetry, 2);
    EXPECT_TRUE(first.m_standby);
    const CServiceSettings::CSubject& second = settings.m_subjects[1];
    EXPECT_EQ(second.m_address, "c");
    EXPECT_EQ(second.m_registerOption, "SHARED");
    EXPECT_EQ(second.m_environmentVariable, "");
    EXPECT_EQ(second.m_registerRetry, 5);
    EXPECT_FALSE(second.m_standby);
    EXPECT_EQ(m_trace.Find("I found a TraceInstance name: Orders", 6).size(), 1U);
}

TEST_F(ServiceSettingsTest, WithoutATraceInstanceNoneIsNamed)
{
    const CServiceSettings settings = Read(std::string(s_head) + R"(<Subjects><Subject Name="a" RegOpt="LOCAL"/></Subjects>)");
    EXPECT_EQ(settings.m_traceInstance, "");
    ASSERT_EQ(settings.m_subjects.size(), 1U);
    // Without a RegisterRetry the count is 0, not left unset.
    EXPECT_EQ(settings.m_subjects[0].m_registerRetry, 0);
}

TEST_F(ServiceSettingsTest, AMissingOrSmallServiceItemIsAnError)
{
    struct CCase
    {
        const char* m_items;
        const char* m_message;
    };
    // The first three rows each leave out one required item, and the last has all three with a
    // buffer one below the limit. The messages are compared whole, so a change of wording in the
    // reader has to be made here too.
    const CCase cases[] = {
        {"<Description>d</Description><ReceiveBuffer>4096</ReceiveBuffer>", "Contact node not found"},
        {"<Contact>c</Contact><ReceiveBuffer>4096</ReceiveBuffer>", "Description node not found"},
        {"<Contact>c</Contact><Description>d</Description>", "ReceiveBuffernode not found"},
        {"<Contact>c</Contact><Description>d</Description><ReceiveBuffer>254</ReceiveBuffer>",
         "expected ReceiveBuffer attribute for varoSvc node to be >= 255"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_items);
        try
        {
            Read(c.m_items);
            ADD_FAILURE() << "no error";
        }
        catch (CNXException& error)
        {
            EXPECT_EQ(error.GetErrorMessage(), c.m_message);
        }
    }
    // The other side of the limit: 254 is refused above, 255 is accepted.
    EXPECT_EQ(Read(std::string("<Contact>c</Contact><Description>d</Description><ReceiveBuffer>255</ReceiveBuffer>"))
                  .m_receiveBuffer,
              255);
}

// A refused subject ends the list: those before it stay, those after it are
// not even read.
TEST_F(ServiceSettingsTest, ARefusedSubjectEndsTheSubjects)
{
    struct CCase
    {
        const char* m_refused;
        const char* m_message; // the start of the refusal
    };
    // The rows fail at different checks. A missing RegOpt reads as an empty option, hence the
    // "<>". The third row has a valid option, so it is the Standby value that gets refused; in the
    // fourth that value is fine but does not go with SHARED.
    const CCase cases[] = {
        {R"(<Subject Name="r"/>)", "<>:  not a valid register option"},
        {R"(<Subject Name="r" RegOpt="ONLY"/>)", "<ONLY>:  not a valid register option"},
        {R"(<Subject Name="r" RegOpt="UNIQUE" Standby="yes"/>)", R"(Subject "r": Standby="yes" is neither)"},
        {R"(<Subject Name="r" RegOpt="SHARED" Standby="true"/>)",
         R"(Subject "r": Standby="true" is for UNIQUE subjects only, and its RegOpt is SHARED)"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_refused);
        // All rows name their subject "r", so a line left from the row before would make the count
        // below 2 instead of 1.
        m_trace.Clear();
        const CServiceSettings settings = Read(std::string(s_head) + R"(<Subjects><Subject Name="before" RegOpt="SHARED"/>)" +
                                               c.m_refused + R"(<Subject Name="after" RegOpt="SHARED"/></Subjects>)");
        ASSERT_EQ(settings.m_subjects.size(), 1U);
        EXPECT_EQ(settings.m_subjects[0].m_address, "before");
        // rfind with position 0 can match at the very start and nowhere else, so this tests for a
        // prefix; the whole text is printed if it fails.
        EXPECT_EQ(Refusal(settings).rfind(c.m_message, 0), 0U) << Refusal(settings);
        // The refused subject's name is traced before the refusal, while the one after it leaves
        // no line.
        EXPECT_EQ(m_trace.Find("I found a Name attr:  r", 6).size(), 1U);
        EXPECT_EQ(m_trace.Find("I found a Name attr:  after", 6).size(), 0U);
    }
}
