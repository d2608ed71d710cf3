/*
 * Exercises CNXXMLData as a parsed document with a cursor. Most tests share a fixture that loads
 * one sample and puts the cursor on varoSvc, then move, read, write and copy from there. Paths are
 * resolved from the cursor, and an empty path means the cursor's own element. A move answers 1 or
 * 0 and stays put on 0, while reading or writing something absent throws CNXException, so optional
 * items are asked for with a Has call first. The last tests build their own objects to pin integer
 * parsing, the empty object and a failed Load.
 */
#include "config/CNXXMLData.h"
#include "CNXException.h"

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

namespace
{
const char* const s_sample = R"(<?xml version="1.0"?>
<Services>
  <!-- the bridge -->
  <varoSvc>
    <TraceInstance>varoTrace</TraceInstance>
    <Contact>ops &amp; support</Contact>
    <Description>bridge</Description>
    <ReceiveBuffer> 1024 </ReceiveBuffer>
    <Subjects>
      <Subject Name="a.name" RegOpt="UNIQUE" RegisterRetry="3"/>
      <!-- a comment between subjects -->
      <Subject Name="b.name"><Topic>b.topic</Topic><RegOpt>SHARED</RegOpt><Env>B_ENV</Env></Subject>
      <Subject Topic="c.topic"><RegOpt>PEER</RegOpt><RegisterRetry>-1</RegisterRetry></Subject>
    </Subjects>
    <IPC>
      <Peer Topic="p.partial"/>
      <Peer/>
      <Peer Topic="other"/>
    </IPC>
  </varoSvc>
</Services>
)";

class CSampleConfig : public ::testing::Test
{
protected:
    // The third argument names the start node from the document element down. It is where the
    // cursor begins and where MoveToRoot returns to, so "root" in these tests is varoSvc and not
    // Services.
    void SetUp() override { m_data.Load(s_sample, "sample.xml", "Services/varoSvc"); }

    // Reads one item as the service does: attribute first, then child.
    void Read(const std::string& name, std::string& value)
    {
        // Both ifs can run, so a child element overwrites the attribute when an item has both
        // forms. With neither form, value keeps what the caller put in it.
        if (m_data.HasAttribute(name, ""))
            m_data.GetAttribute(name, value, "");
        if (m_data.HasChild(name))
            m_data.GetChildValue(value, name);
    }

    // GoogleTest builds a new fixture object for each test, so edits and cursor moves in one test
    // do not reach the next.
    CNXXMLData m_data;
};

struct CSubject
{
    std::string m_address;
    std::string m_option;
    std::string m_env;
    // Stays 0 when the item is absent, which differs from the -1 that the third subject states.
    int m_retry;
    // EXPECT_EQ on two vectors of subjects needs this operator.
    bool operator==(const CSubject& other) const
    {
        return m_address == other.m_address && m_option == other.m_option && m_env == other.m_env &&
               m_retry == other.m_retry;
    }
};

TEST_F(CSampleConfig, ServiceItemsAndSubjectWalk)
{
    EXPECT_EQ(m_data.GetCursorName(), "varoSvc");
    std::string text;
    // The sample holds the escaped form "&amp;", so this shows that entities are decoded on
    // reading.
    m_data.GetChildValue(text, "Contact");
    EXPECT_EQ(text, "ops & support");
    int buffer = 0;
    // The element's text is " 1024 " with blanks on both sides, which the integer read must
    // ignore.
    m_data.GetChildValue(buffer, "ReceiveBuffer");
    EXPECT_EQ(buffer, 1024);
    EXPECT_EQ(m_data.HasChild("TraceInstance"), 1);
    EXPECT_EQ(m_data.HasChild("Missing"), 0);

    m_data.MoveToRoot();
    m_data.MoveToChild("Subjects");
    m_data.MoveToChild("Subject");
    std::vector<CSubject> subjects;
    // The body runs before the test for a sibling, so the last subject is handled too. This form
    // needs the cursor on a first subject already.
    for (;;)
    {
        // Made anew on each pass, because Read leaves a string alone when the item is missing and
        // an old value would otherwise carry over.
        CSubject subject{"", "", "", 0};
        Read("Name", subject.m_address);
        // Goes into the same string as Name, so Topic wins. The second subject has Name "b.name"
        // and Topic "b.topic" and ends with "b.topic", while the first has no Topic and keeps
        // "a.name".
        Read("Topic", subject.m_address);
        Read("RegOpt", subject.m_option);
        Read("Env", subject.m_env);
        if (m_data.HasAttribute("RegisterRetry", ""))
            m_data.GetAttribute("RegisterRetry", subject.m_retry, "");
        if (m_data.HasChild("RegisterRetry"))
            m_data.GetChildValue(subject.m_retry, "RegisterRetry");
        subjects.push_back(subject);
        // An empty name accepts a sibling of whatever name. The XML comment between the first two
        // subjects is stepped over, as it is not an element.
        if (!m_data.HasNextSibling(""))
            break;
        m_data.MoveToNextSibling();
    }
    const std::vector<CSubject> expected = {
        {"a.name", "UNIQUE", "", 3}, {"b.topic", "SHARED", "B_ENV", 0}, {"c.topic", "PEER", "", -1}};
    EXPECT_EQ(subjects, expected);
}

TEST_F(CSampleConfig, MovesThatFindNothingStayPut)
{
    EXPECT_EQ(m_data.MoveToChild("Nope"), 0);
    EXPECT_EQ(m_data.GetCursorName(), "varoSvc");
    EXPECT_EQ(m_data.MoveToNextSibling(), 0);
    EXPECT_EQ(m_data.GetCursorName(), "varoSvc");

    EXPECT_EQ(m_data.MoveToChild("Contact"), 1);
    // Contact holds text but no element, and text does not count as a child to move to.
    EXPECT_EQ(m_data.MoveToFirstChild(), 0);
    EXPECT_EQ(m_data.GetCursorName(), "Contact");
    EXPECT_EQ(m_data.HasNextSibling(""), 1);
    EXPECT_EQ(m_data.HasNextSibling("Description"), 1);
    // The name is compared with the very next sibling. ReceiveBuffer does follow Contact, but
    // Description stands between them, so the answer is 0.
    EXPECT_EQ(m_data.HasNextSibling("ReceiveBuffer"), 0);
    EXPECT_EQ(m_data.MoveToNextSibling(), 1);
    EXPECT_EQ(m_data.GetCursorName(), "Description");

    EXPECT_EQ(m_data.MoveToRoot(), 1);
    EXPECT_EQ(m_data.MoveToFirstChild(), 1);
    EXPECT_EQ(m_data.GetCursorName(), "TraceInstance");
}

TEST_F(CSampleConfig, PeerTopicRewrite)
{
    ASSERT_EQ(m_data.HasChild("IPC"), 1);
    m_data.MoveToChild("IPC");
    m_data.MoveToFirstChild();
    int changed = 0;
    for (;;)
    {
        std::string topic;
        // The second Peer has no Topic, and GetAttribute would throw on it.
        if (m_data.HasAttribute("Topic", ""))
        {
            m_data.GetAttribute("Topic", topic, "");
            if (topic == "p.partial")
            {
                m_data.SetAttribute("Topic", "p.partial.host.1234", "");
                ++changed;
            }
        }
        if (!m_data.HasNextSibling(""))
            break;
        m_data.MoveToNextSibling();
    }
    EXPECT_EQ(changed, 1);
    m_data.MoveToRoot();

    // ToString gives the whole document, XML declaration included, wherever the cursor stands.
    std::string text = m_data.ToString();
    EXPECT_NE(text.find("<Peer Topic=\"p.partial.host.1234\"/>"), std::string::npos) << text;
    EXPECT_NE(text.find("<!-- a comment between subjects -->"), std::string::npos);
    // The closing quote matters: the new value also starts with "p.partial", so a search without
    // it would still match.
    EXPECT_EQ(text.find("p.partial\""), std::string::npos);
    // Only the attribute changed: the rest is as written (quotes aside).
    std::string expected = s_sample;
    // 9 is the length of "p.partial", whose first occurrence in the sample is the Topic of the
    // first Peer.
    expected.replace(expected.find("p.partial"), 9, "p.partial.host.1234");
    EXPECT_EQ(text, expected);
}

TEST_F(CSampleConfig, PathsAreRelativeToTheCursor)
{
    std::string topic;
    // Three Peer elements match this path and the first is taken.
    m_data.GetAttribute("Topic", topic, "IPC/Peer");
    EXPECT_EQ(topic, "p.partial");
    // Creates the attribute, since the first Subject has none of that name.
    m_data.SetAttribute("Added", "yes", "Subjects/Subject");
    m_data.MoveToChild("Subjects");
    m_data.MoveToChild("Subject");
    EXPECT_EQ(m_data.HasAttribute("Added", ""), 1);
    m_data.MoveToRoot();

    EXPECT_EQ(m_data.HasAttribute("Topic", "IPC/Nope"), 0);
    // An empty step makes the path match nothing; it is not skipped as if it were "IPC/Peer".
    EXPECT_EQ(m_data.HasAttribute("Topic", "IPC//Peer"), 0);
    EXPECT_THROW(m_data.GetAttribute("Topic", topic, "IPC/Nope"), CNXException);
    EXPECT_THROW(m_data.SetAttribute("Topic", "x", "Nope"), CNXException);
    EXPECT_THROW(m_data.SetAttribute("bad name", "x", ""), CNXException);
}

TEST_F(CSampleConfig, AbsentItemsAreNamed)
{
    std::string text;
    int number = 0;
    const struct
    {
        const char* m_what;
        std::function<void()> m_read;
        const char* m_named;
    } cases[] = {
        {"child text", [&] { m_data.GetChildValue(text, "Contacts"); }, "no child element \"Contacts\""},
        {"child integer", [&] { m_data.GetChildValue(number, "Buffer"); }, "no child element \"Buffer\""},
        {"attribute", [&] { m_data.GetAttribute("Name", text, ""); }, "no attribute \"Name\""},
        {"integer attribute", [&] { m_data.GetAttribute("Size", number, ""); }, "no attribute \"Size\""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_what);
        try
        {
            c.m_read();
            ADD_FAILURE() << "read";
        }
        catch (const CNXException& error)
        {
            const std::string message = error.GetErrorMessage();
            EXPECT_NE(message.find(c.m_named), std::string::npos) << message;
            EXPECT_NE(message.find("sample.xml"), std::string::npos) << message;
            // The position reported is that of the element searched, here the cursor's own, since
            // the missing item has none.
            EXPECT_NE(message.find("\"Services/varoSvc\" at line 4, column 3"), std::string::npos) << message;
            EXPECT_EQ(error.GetErrorCode(), VARO_ERR_CONFIG);
        }
    }
}

TEST_F(CSampleConfig, CopiesAreDeepAndKeepTheCursor)
{
    m_data.MoveToChild("IPC");
    CNXXMLData copy(m_data);
    EXPECT_EQ(copy.GetCursorName(), "IPC");
    // Resolved from the copy's own cursor on IPC, which shows the position was copied along with
    // the tree.
    copy.SetAttribute("Topic", "changed", "Peer");
    std::string topic;
    m_data.GetAttribute("Topic", topic, "Peer");
    EXPECT_EQ(topic, "p.partial");
    copy.MoveToRoot();
    EXPECT_EQ(copy.GetCursorName(), "varoSvc");

    CNXXMLData assigned;
    assigned = copy;
    // The assigned object takes over the cursor on varoSvc, so the path has to start at IPC again.
    assigned.GetAttribute("Topic", topic, "IPC/Peer");
    EXPECT_EQ(topic, "changed");
}

TEST(CNXXMLDataIntegers, TextIsADecimalInt)
{
    const struct
    {
        const char* m_text;
        bool m_valid;
        int m_value;
    } cases[] = {
        {"255", true, 255},         {" 1024\n", true, 1024},   {"-1", true, -1},
        {"+7", true, 7},            {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},   {"-2147483649", false, 0}, {"99999999999999999999", false, 0},
        {"abc", false, 0},          {"12abc", false, 0},       {"", false, 0},
        {"0x10", false, 0},         {"1 2", false, 0},         {"-", false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string("\"") + c.m_text + "\"");
        CNXXMLData data;
        data.Load(std::string("<c>\n <v n=\"") + c.m_text + "\">" + c.m_text + "</v></c>", "numbers.xml", "c");
        int fromChild = 0;
        int fromAttribute = 0;
        if (c.m_valid)
        {
            data.GetChildValue(fromChild, "v");
            data.GetAttribute("n", fromAttribute, "v");
            EXPECT_EQ(fromChild, c.m_value);
            EXPECT_EQ(fromAttribute, c.m_value);
            continue;
        }
        try
        {
            data.GetChildValue(fromChild, "v");
            ADD_FAILURE() << "read";
        }
        catch (const CNXException& error)
        {
            const std::string message = error.GetErrorMessage();
            EXPECT_NE(message.find("numbers.xml"), std::string::npos) << message;
            EXPECT_NE(message.find("\"c/v\" at line 2, column 2"), std::string::npos) << message;
            // The message must quote the text as written, so "12abc" appears as is "12abc" and an
            // empty element as is "".
            EXPECT_NE(message.find(std::string("is \"") + c.m_text + "\""), std::string::npos) << message;
        }
        EXPECT_THROW(data.GetAttribute("n", fromAttribute, "v"), CNXException);
    }
}

// A default-constructed object has no cursor element: questions and moves answer 0, while reads
// and writes throw.
TEST(CNXXMLDataEmpty, AnswersNothingAndRefusesReads)
{
    CNXXMLData data;
    EXPECT_TRUE(data.IsEmpty());
    EXPECT_EQ(data.HasChild(""), 0);
    EXPECT_EQ(data.HasAttribute("a", ""), 0);
    EXPECT_EQ(data.HasNextSibling(""), 0);
    EXPECT_EQ(data.MoveToRoot(), 0);
    EXPECT_EQ(data.MoveToChild("a"), 0);
    EXPECT_EQ(data.MoveToFirstChild(), 0);
    EXPECT_EQ(data.MoveToNextSibling(), 0);
    std::string text;
    EXPECT_THROW(data.GetChildValue(text, "a"), CNXException);
    EXPECT_THROW(data.SetAttribute("a", "b", ""), CNXException);
    EXPECT_EQ(data.ToString(), "");
}

TEST(CNXXMLDataLoad, FailedLoadKeepsTheOldContents)
{
    CNXXMLData data;
    data.Load("<a><b/></a>", "first.xml", "a/b");
    EXPECT_THROW(data.Load("<a>", "second.xml", "a"), CNXException);
    // This text is well formed but has no node a/b, so the start node must be found before the old
    // document and source name are given up.
    EXPECT_THROW(data.Load("<a/>", "second.xml", "a/b"), CNXException);
    EXPECT_EQ(data.GetSourceName(), "first.xml");
    EXPECT_EQ(data.GetCursorName(), "b");
}
} // namespace
