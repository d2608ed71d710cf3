/*
 * Feeds service configuration text to CSvcConfScan::Scan and checks what the scan reports, in two
 * table-driven suites. The first takes text the scan must accept and compares the names and lines
 * of the services still loaded at its end. The second takes text that must produce a fault and
 * checks its line, its directive and the words of its explanation. Each row of a table is one
 * struct that a fixture hands to the test body through GetParam, so a new case needs only a new
 * row.
 */
#include "CSvcConfScan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using namespace std::string_literals;

struct CScanCase
{
    const char* m_what;
    std::string m_text;
    // In file order, because the vectors are compared element by element. Lines count from 1, and
    // a name that was removed and loaded again appears with its later line.
    std::vector<std::pair<std::string, int>> m_expected;  // name, line
};

// Empty on purpose: it only ties the row type to the TEST_P and the instantiation, which must both
// use this name.
class SvcConfScanTest : public ::testing::TestWithParam<CScanCase>
{
};

TEST_P(SvcConfScanTest, FindsTheServicesTheFileLeavesLoaded)
{
    const CSvcConfScan::CResult result = CSvcConfScan::Scan(GetParam().m_text);
    // The message dereferences m_fault, which is sound because gtest evaluates the streamed text
    // only when the expectation fails, that is, when a fault is present.
    EXPECT_FALSE(result.m_fault) << GetParam().m_what << ": " << result.m_fault->m_fault;
    std::vector<std::pair<std::string, int>> got;
    for (const CSvcConfScan::CEntry& e : result.m_expected)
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
        CScanCase{"spaces inside the factory's parentheses and a quoted library path",
                 "dynamic A Service_Object * \"lib/a.so\" : _make_A ( ) \"\"\n",
                 {{"A", 1}}},
        CScanCase{"a later remove takes the service out, and the name may be used again",
                 "dynamic A Service_Object * a:_make_A()\ndynamic B Service_Object * b:_make_B()\nremove A\n"
                 "dynamic A Service_Object * a:_make_A()\n",
                 {{"B", 2}, {"A", 4}}},
        CScanCase{"modules inside a stream body are not repository entries",
                 "stream dynamic S Stream * s:_make_S() active\n{\n  dynamic M Module * m:_make_M()\n}\n"
                 "dynamic M Service_Object * m:_make_M()\n",
                 {{"S", 1}, {"M", 5}}},
        CScanCase{"a multi-line argument string keeps later line numbers right",
                 "dynamic A Service_Object * a:_make_A() \"one\ntwo\"\ndynamic B Service_Object * b:_make_B()\n",
                 {{"A", 1}, {"B", 3}}},
        // Left to ACE, which reports it as a syntax error.
        CScanCase{"a directive cut short after its factory",
                 "dynamic A Service_Object * a:_make_A() \"x\"\ndynamic B Service_Object * b:", {{"A", 1}, {"B", 2}}}));

struct CFaultCase
{
    const char* m_what;
    std::string m_text;
    // The line of the faulty directive or byte, from 1; 0 when the fault is that of the whole
    // file, such as one that leaves no service loaded.
    int m_line;
    // Empty when no single directive is to blame, as with a NUL byte or a file without services.
    const char* m_directive;
    std::vector<const char*> m_parts;  // in the fault or the mend
};

class SvcConfScanFaultTest : public ::testing::TestWithParam<CFaultCase>
{
};

TEST_P(SvcConfScanFaultTest, NamesTheDirectiveTheFaultAndTheMend)
{
    const CSvcConfScan::CResult result = CSvcConfScan::Scan(GetParam().m_text);
    // An assertion rather than an expectation, since the next line dereferences the fault.
    ASSERT_TRUE(result.m_fault) << GetParam().m_what << ": the scan found nothing wrong";
    const CSvcConfScan::CFault& fault = *result.m_fault;
    EXPECT_EQ(fault.m_line, GetParam().m_line) << GetParam().m_what;
    EXPECT_EQ(fault.m_directive, GetParam().m_directive) << GetParam().m_what;
    EXPECT_FALSE(fault.m_mend.empty()) << GetParam().m_what;
    // Joined so that a part may stand in either text, and a row need not say which of the two
    // carries it.
    const std::string said = fault.m_fault + "; " + fault.m_mend;
    for (const char* part : GetParam().m_parts)
        EXPECT_NE(said.find(part), std::string::npos) << GetParam().m_what << ": missing '" << part << "' in: " << said;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SvcConfScanFaultTest,
    ::testing::Values(
        CFaultCase{"factory without parentheses",
                   "# the bridge\ndynamic V Service_Object * lib/v.so:_make_V \"-f cfg.xml\"\n", 2, "dynamic V",
                   {"'lib/v.so:_make_V' has no '()'", "write it as 'lib/v.so:_make_V()'"}},
        CFaultCase{"factory without parentheses at the end of the file",
                   "dynamic V Service_Object * v:_make_V", 1, "dynamic V", {"'v:_make_V()'"}},
        CFaultCase{"factory of the host itself without parentheses",
                   "dynamic V Service_Object * :_make_V active \"\"\n", 1, "dynamic V", {"':_make_V()'"}},
        CFaultCase{"module factory without parentheses inside a stream body",
                   "stream dynamic S Stream * s:_make_S() active\n{\n  dynamic M Module * m:_make_M\n}\n", 3,
                   "dynamic M", {"'m:_make_M()'"}},
        // The host prints a fault as one line: file text in it shows its
        // control bytes escaped.
        CFaultCase{"factory without parentheses, its quoted path across two lines",
                   "dynamic V Service_Object * \"lib\nv.so\":_make_V\n", 1, "dynamic V",
                   {"'lib\\x0av.so:_make_V' has no '()'"}},
        CFaultCase{"the same service twice, its name holding a control byte",
                   "dynamic A\x1b Service_Object * a:_make_A()\ndynamic A\x1b Service_Object * a:_make_A()\n", 2,
                   "dynamic A\\x1b", {"'A\\x1b' again"}},
        CFaultCase{"NUL byte at the start", "\0dynamic A Service_Object * a:_make_A()\n"s, 1, "",
                   {"NUL byte"}},
        CFaultCase{"NUL byte on a later line", "dynamic A Service_Object * a:_make_A()\n#\0\n"s, 2,
                   "", {"NUL byte"}},
        CFaultCase{"the same service twice",
                   "dynamic A Service_Object * a:_make_A() \"-x\"\ndynamic A Service_Object * a:_make_A() \"-y\"\n",
                   2, "dynamic A", {"again after line 1", "name of its own"}},
        CFaultCase{"a static directive naming a loaded service",
                   "dynamic A Service_Object * a:_make_A()\nstatic A \"-y\"\n", 2, "static A", {"after line 1"}},
        CFaultCase{"empty file", "", 0, "", {"no service"}},
        CFaultCase{"only comments", "# dynamic A Service_Object * a:_make_A()\n", 0, "", {"no service"}},
        CFaultCase{"every service removed again", "dynamic A Service_Object * a:_make_A()\nremove A\n", 0, "",
                   {"no service"}}));
}  // namespace
