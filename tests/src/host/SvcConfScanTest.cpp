/*
 * Runs small svc.conf texts through the scanner and compares the names and line numbers of the
 * services that should still be loaded at the end of the file. The table holds one text per rule
 * of the syntax, and the scanner reads from a stream, so no file or service library is needed.
 */
#include "CSvcConfScan.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{
struct CScanCase
{
    const char* m_what;
    const char* m_text;
    // Compared in order as well as content, with lines counted from 1.
    std::vector<std::pair<std::string, int>> m_expected;  // name, line
};

class SvcConfScanTest : public ::testing::TestWithParam<CScanCase>
{
};

TEST_P(SvcConfScanTest, FindsTheServicesTheFileLeavesLoaded)
{
    std::istringstream in(GetParam().m_text);
    std::vector<std::pair<std::string, int>> got;
    // Flattened to pairs so that the vectors can be compared and printed by the test library.
    for (const CSvcConfScan::CEntry& e : CSvcConfScan::Expected(in))
        got.emplace_back(e.m_name, e.m_line);
    EXPECT_EQ(got, GetParam().m_expected) << GetParam().m_what;
}

INSTANTIATE_TEST_SUITE_P(
    Directives, SvcConfScanTest,
    ::testing::Values(
        CScanCase{"dynamic and static, with line numbers",
                 "dynamic A Service_Object * liba:_make_A() \"-x\"\n\nstatic B \"-y\"\n",
                 {{"A", 1}, {"B", 3}}},
        CScanCase{"comments and quoted arguments name nothing",
                 "# dynamic Old Service_Object * x:_make_Old()\n"
                 "dynamic A Service_Object * a:_make_A() 'dynamic Fake \"quoted\"' # static Z\n",
                 {{"A", 2}}},
        CScanCase{"no spaces around the punctuation",
                 "dynamic A Service_Object *lib/a.so:_make_A()inactive\"-n 1\"\n",
                 {{"A", 1}}},
        CScanCase{"a later remove takes the service out",
                 "dynamic A Service_Object * a:_make_A()\ndynamic B Service_Object * b:_make_B()\nremove A\n",
                 {{"B", 2}}},
        CScanCase{"modules inside a stream body are not repository entries",
                 "stream dynamic S Stream * s:_make_S() active\n{\n  dynamic M Module * m:_make_M()\n}\n",
                 {{"S", 1}}},
        CScanCase{"a multi-line argument string keeps later line numbers right",
                 "dynamic A Service_Object * a:_make_A() \"one\ntwo\"\ndynamic B Service_Object * b:_make_B()\n",
                 {{"A", 1}, {"B", 3}}},
        CScanCase{"a directive cut short at the end of the file", "dynamic", {}}));
}  // namespace
