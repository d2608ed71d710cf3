// The slices of the address list that "varoSvcInfo" and "varoSvcStats"
// requests ask for with Pattern, First and Count.
#include "SupportFixture.h"

#include "xml/CNXXMLDocument2.h"

#include <string>
#include <vector>

namespace
{
// Both requests answer with an Addresses list but put the name in different places. Each kind
// therefore pairs a reader with its root, which serves as dispatch key, request root and answer
// root alike.
struct CRequestKind
{
    const char* m_root;
    // The address names of an answer, in order.
    std::vector<std::string> (*m_names)(const CNXXMLNode2& list);
};

// In an info answer the name is the text of the Address element.
std::vector<std::string> InfoNames(const CNXXMLNode2& list)
{
    std::vector<std::string> names;
    for (const CNXXMLNode2& address : list.ChildElements("Address"))
        names.push_back(address.GetValue());
    return names;
}

// In a stats answer the name is the Name attribute of the Address element.
std::vector<std::string> StatsNames(const CNXXMLNode2& list)
{
    std::vector<std::string> names;
    for (const CNXXMLNode2& address : list.ChildElements("Address"))
        names.push_back(address.GetAttribute("Name"));
    return names;
}

const CRequestKind s_kinds[] = {{"varoSvcInfo", &InfoNames}, {"varoSvcStats", &StatsNames}};

class SupportPagingTest : public CSupportTest
{
protected:
    // Five configured addresses: three plain, two under "peer".
    void SetUp() override
    {
        // A fresh stem sets these addresses apart, and each pattern in the cases begins with it.
        // The order of m_names is the order the answers must keep: indexes 0 to 2 are the plain
        // names, 3 and 4 those under "peer".
        m_stem = CModuleHost::Fresh("paging");
        for (const char* leaf : {"a", "b", "c", "peer.x", "peer.y"})
            m_names.push_back(m_stem + "." + leaf);
        std::string subjects;
        for (const std::string& name : m_names)
            subjects += CModuleHost::Subject(name);
        // A fatal failure in SetUp keeps the test body from running against a service that is not
        // there.
        ASSERT_EQ(Load(subjects), 0) << "the service did not start";
    }

    // The answer to `root` with the request's inner text `parameters`
    // (attributes and child elements); the error when it failed.
    CNXXMLDocument2 Ask(const std::string& root, const std::string& attributes, const std::string& children,
                        CRequestError& error)
    {
        // The attributes are pasted straight after the root name, so a non-empty string must begin
        // with a blank.
        CNXXMLMsg2 request("<" + root + attributes + ">" + children + "</" + root + ">");
        // A refused request also returns 0 from the dispatcher. Failure shows only in the
        // request's error, which is why the caller gets it separately.
        EXPECT_EQ(Request(root, request), 0);
        error = CRequestError::Of(request);
        CNXXMLDocument2 document;
        // After a failure the returned document stays as constructed, so callers look at the error
        // before they use it.
        if (request.HasResponse() && !request.HasError())
            document.Load(request.GetResponse().ToString());
        return document;
    }

    std::string m_stem;
    std::vector<std::string> m_names;
};
} // namespace

TEST_F(SupportPagingTest, TheAnswerHoldsTheSliceAskedForAndSaysWhichItIs)
{
    struct CCase
    {
        const char* m_name;
        std::string m_attributes;
        std::string m_children;
        std::vector<std::size_t> m_expected; // indexes into m_names
        // Total counts the addresses the pattern matches, before First and Count cut the list.
        // First repeats the value asked for, or 0 when it is left out, even past the end. Count is
        // the number returned: First 4 and Count 5 on five addresses leave index 4 alone, so the
        // mark is 1.
        const char* m_total;                 // nullptr: the list is not marked
        const char* m_first;
        const char* m_count;
    };
    // Matches the two addresses under "peer". Total is then 2, and First counts within the
    // matches, so First 1 gives index 4 of m_names.
    const std::string peers = m_stem + ".peer.*";
    const CCase cases[] = {
        {"no parameters: every address, unmarked", "", "", {0, 1, 2, 3, 4}, nullptr, nullptr, nullptr},
        {"the first page", " First=\"0\" Count=\"2\"", "", {0, 1}, "5", "0", "2"},
        {"a page ending at the last", " First=\"3\" Count=\"2\"", "", {3, 4}, "5", "3", "2"},
        {"a page reaching past the last", " First=\"4\" Count=\"5\"", "", {4}, "5", "4", "1"},
        {"from just past the last", " First=\"5\" Count=\"2\"", "", {}, "5", "5", "0"},
        {"from far past the last", " First=\"1000\"", "", {}, "5", "1000", "0"},
        {"a count of none", " Count=\"0\"", "", {}, "5", "0", "0"},
        {"first alone: to the end", " First=\"2\"", "", {2, 3, 4}, "5", "2", "3"},
        {"a pattern", " Pattern=\"" + peers + "\"", "", {3, 4}, "2", "0", "2"},
        {"a pattern matching to the end", " Pattern=\"" + m_stem + ".>\" First=\"1\" Count=\"1\"", "", {1}, "5",
         "1", "1"},
        {"a pattern and a page of it", " Pattern=\"" + peers + "\" First=\"1\" Count=\"1\"", "", {4}, "2", "1",
         "1"},
        {"an address as the pattern", " Pattern=\"" + m_names[1] + "\"", "", {1}, "1", "0", "1"},
        {"a pattern nothing matches", " Pattern=\"" + m_stem + ".none.*\"", "", {}, "0", "0", "0"},
        {"the parameters as elements", "",
         "<Pattern>" + peers + "</Pattern><First>1</First><Count>5</Count>", {4}, "2", "1", "1"},
    };
    // Every case runs for both kinds, since the two requests must cut and mark the list in the
    // same way.
    for (const CRequestKind& kind : s_kinds)
        for (const CCase& c : cases)
        {
            SCOPED_TRACE(std::string(kind.m_root) + ": " + c.m_name);
            CRequestError error;
            const CNXXMLDocument2 answer = Ask(kind.m_root, c.m_attributes, c.m_children, error);
            ASSERT_EQ(error.m_code, 0u) << error;
            const CNXXMLNode2 list = answer.SelectSingleNode(std::string(kind.m_root) + "/Addresses");
            // The list element is there even when the slice is empty, because it carries the
            // marks.
            ASSERT_FALSE(list.IsNull()) << answer.ToString();
            std::vector<std::string> expected;
            for (std::size_t index : c.m_expected)
                expected.push_back(m_names[index]);
            EXPECT_EQ(kind.m_names(list), expected);
            for (const auto& mark : {std::make_pair("Total", c.m_total), std::make_pair("First", c.m_first),
                                     std::make_pair("Count", c.m_count)})
            {
                // Absence is checked apart from the value, since "0" is a proper mark and must not
                // pass for a missing one.
                if (mark.second == nullptr)
                    EXPECT_FALSE(list.HasAttribute(mark.first)) << mark.first;
                else
                    EXPECT_EQ(list.GetAttribute(mark.first), mark.second) << mark.first;
            }
        }
}

TEST_F(SupportPagingTest, APageOfAHostWithoutAddressesStillSaysHowManyThereAre)
{
    // Takes away the addresses that SetUp loaded, while the service keeps running.
    RemoveEndpoints();
    CRequestError error;
    const CNXXMLDocument2 answer = Ask("varoSvcInfo", " First=\"0\" Count=\"10\"", "", error);
    ASSERT_EQ(error.m_code, 0u) << error;
    // The whole text is compared because the element itself matters: a plain info request on a
    // store without endpoints gets no Addresses element at all.
    EXPECT_EQ(answer.ToString(),
              "<varoSvcInfo><Addresses Total=\"0\" First=\"0\" Count=\"0\"/><Dispatchers/></varoSvcInfo>");
}

TEST_F(SupportPagingTest, AFirstOrCountThatIsNoWholeNumberIsRefusedNamingIt)
{
    // Pairs the attribute with the part of the error that must quote it. An empty First is refused
    // although a missing one is allowed, and the twenty nines exceed what 64 bits can hold.
    const char* const cases[][2] = {{" First=\"-1\"", "First=[-1]"},
                                    {" Count=\"ten\"", "Count=[ten]"},
                                    {" First=\"\"", "First=[]"},
                                    {" Count=\"99999999999999999999\"", "Count=[99999999999999999999]"}};
    for (const CRequestKind& kind : s_kinds)
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(kind.m_root) + c[0]);
            CRequestError error;
            // The answer is dropped on purpose, as only the error matters here.
            Ask(kind.m_root, c[0], "", error);
            EXPECT_NE(error.m_detail.find(c[1]), std::string::npos) << error;
            EXPECT_NE(error.m_detail.find("is not a whole number"), std::string::npos) << error;
        }
}
