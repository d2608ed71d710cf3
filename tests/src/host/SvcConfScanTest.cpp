#include "CSvcConfScan.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{
struct ScanCase
{
    const char* what;
    const char* text;
    std::vector<std::pair<std::string, int>> expected;  // name, line
};

class SvcConfScanTest : public ::testing::TestWithParam<ScanCase>
{
};

TEST_P(SvcConfScanTest, FindsTheServicesTheFileLeavesLoaded)
{
    std::istringstream in(GetParam().text);
    std::vector<std::pair<std::string, int>> got;
    for (const CSvcConfScan::Entry& e : CSvcConfScan::Expected(in))
        got.emplace_back(e.name, e.line);
    EXPECT_EQ(got, GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Directives, SvcConfScanTest,
    ::testing::Values(
        ScanCase{"dynamic and static, with line numbers",
                 "dynamic A Service_Object * liba:_make_A() \"-x\"\n\nstatic B \"-y\"\n",
                 {{"A", 1}, {"B", 3}}},
        ScanCase{"comments and quoted arguments name nothing",
                 "# dynamic Old Service_Object * x:_make_Old()\n"
                 "dynamic A Service_Object * a:_make_A() 'dynamic Fake \"quoted\"' # static Z\n",
                 {{"A", 2}}},
        ScanCase{"no spaces around the punctuation",
                 "dynamic A Service_Object *lib/a.so:_make_A()inactive\"-n 1\"\n",
                 {{"A", 1}}},
        ScanCase{"a later remove takes the service out",
                 "dynamic A Service_Object * a:_make_A()\ndynamic B Service_Object * b:_make_B()\nremove A\n",
                 {{"B", 2}}},
        ScanCase{"modules inside a stream body are not repository entries",
                 "stream dynamic S Stream * s:_make_S() active\n{\n  dynamic M Module * m:_make_M()\n}\n",
                 {{"S", 1}}},
        ScanCase{"a multi-line argument string keeps later line numbers right",
                 "dynamic A Service_Object * a:_make_A() \"one\ntwo\"\ndynamic B Service_Object * b:_make_B()\n",
                 {{"A", 1}, {"B", 3}}},
        ScanCase{"a directive cut short at the end of the file", "dynamic", {}}));
}  // namespace
