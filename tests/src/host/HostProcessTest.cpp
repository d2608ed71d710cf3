// The host's start, stop and command line, with a test service that records
// its init, suspend, fini and deletion.
#include "CHostProcessTest.h"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using namespace std::string_literals;

// Runs the host as a child process and judges it from outside: by its exit status, its stdout and
// stderr, and a marker file in which the test service records its calls. Each test writes a
// svc.conf where it needs one, then either runs the host to its end or starts it, waits until it
// serves and sends a signal. Output and marker are compared after the exit, when both are
// complete. Two parameterized suites cover the stop signals and the causes of a failed start;
// plain tests cover several failures at once, a stop that overruns its time, and the command line.
class HostStopSignalTest : public HostProcessTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(HostStopSignalTest, ServesUntilTheSignalAndClosesEveryService)
{
    WriteConf(Directive(""));
    // The empty VARO_BUS_URL selects the embedded bus, which the expected output line below names,
    // so no server is needed.
    Start({"-f", m_conf}, {"VARO_BUS_URL="});
    // The signal may go out only once the host serves; an earlier one would test a stop during the
    // start instead.
    ASSERT_TRUE(WaitUntilServing()) << "stdout: " << Out() << "\nstderr: " << Err();
    EXPECT_EQ(Out(), "varo-host: 1 service(s) loaded from " + m_conf + ", bus: embedded in-process bus\n");

    ASSERT_EQ(kill(m_pid, GetParam()), 0);
    // The number after init matches the count of argument words: the marker option and its path
    // make 2 here, and a further "-fail" makes 3 in the failure table.
    EXPECT_EQ(WaitExit(), 0) << Err();
    // Threads the services start must not take the stop signals; a stop
    // suspends every service before it closes them.
    EXPECT_EQ(Marker(), "init 2 sigterm-blocked\nsuspend\nfini\ndelete\n");
    const std::string stop = std::string("stopped on ") + (GetParam() == SIGINT ? "SIGINT" : "SIGTERM");
    EXPECT_NE(Out().find(stop), std::string::npos) << Out();
    // One line for the load and one for the stop; anything more on stdout fails the test.
    EXPECT_EQ(CountLines(Out()), 2) << Out();
}

INSTANTIATE_TEST_SUITE_P(Signals, HostStopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param == SIGINT ? std::string("SIGINT") : std::string("SIGTERM");
                         });

// One row of the failure table. Rows are filled by position, so the order of the fields must match
// the initializers below.
struct CStartFailure
{
    // Also becomes the test's name, so two rows must still differ after every character but
    // letters and digits has turned into an underscore.
    const char* m_what;
    // svc.conf text with @MARKER@ for the marker file; none for no file at all.
    std::optional<std::string> m_conf;
    // Each part must occur somewhere in the single stderr line; their order is not checked.
    std::vector<const char*> m_reasonParts;
    // The exact marker text after the exit; empty means that no service recorded an init.
    const char* m_marker;
};

class HostStartFailureTest : public HostProcessTest, public ::testing::WithParamInterface<CStartFailure>
{
};

TEST_P(HostStartFailureTest, ExitsWithOneLineNamingTheCause)
{
    // The parameter's m_conf is the text, the fixture's m_conf the path. With no text nothing is
    // written, yet the path is still passed, which gives the missing-file case.
    if (GetParam().m_conf)
    {
        std::string conf = *GetParam().m_conf;
        // Every search begins at the front again, so the loop ends only because the marker's path
        // does not itself contain the placeholder; 8 is the placeholder's length.
        for (size_t at; (at = conf.find("@MARKER@")) != std::string::npos;)
            conf.replace(at, 8, m_marker);
        WriteConf(conf);
    }
    EXPECT_EQ(Run({"-f", m_conf}), 2);
    const std::string err = Err();
    EXPECT_EQ(CountLines(err), 1) << err;
    for (const char* part : GetParam().m_reasonParts)
        EXPECT_NE(err.find(part), std::string::npos) << "missing '" << part << "' in: " << err;
    EXPECT_EQ(Marker(), GetParam().m_marker);
    EXPECT_EQ(Out(), "");
}

// Joined to the literals around it at compile time, so VARO_TEST_SERVICE must be a string literal
// too. Each row adds the colon, factory and arguments.
#define TESTSVC "dynamic TestSvc Service_Object * " VARO_TEST_SERVICE

// The row with the NUL byte needs its s suffix: built from a plain char pointer, the text would
// end before its first character.
INSTANTIATE_TEST_SUITE_P(
    Causes, HostStartFailureTest,
    ::testing::Values(
        // ACE deletes a service whose init failed without calling its fini.
        CStartFailure{"init returns -1", TESTSVC ":_make_TestSvc() \"-m @MARKER@ -fail\"\n",
                     {"'TestSvc'", "line 1", "init returned -1"},
                     "init 3 sigterm-blocked\ndelete\n"},
        // Its reason, not the directive's parts, is what the operator must mend.
        CStartFailure{"init returns -1 and says why",
                     TESTSVC ":_make_TestSvc() \"-m @MARKER@ -fail -why no-contact-node\"\n",
                     {"'TestSvc'", "line 1", "its init returned -1: no-contact-node; correct what the service reports"},
                     "init 5 sigterm-blocked\ndelete\n"},
        CStartFailure{"syntax error inside the directive", TESTSVC ":_make_TestSvc( \"-m @MARKER@\"\n",
                     {"'TestSvc'", "syntax error"},
                     ""},
        // The service that did load is closed again before the host exits.
        CStartFailure{"syntax error on a line of its own",
                     TESTSVC ":_make_TestSvc() \"-m @MARKER@\"\nthis is no directive\n",
                     {"syntax error", "line 2"},
                     "init 2 sigterm-blocked\nfini\ndelete\n"},
        CStartFailure{"library missing", "dynamic Gone Service_Object * ./no-such-lib.so:_make_Gone() \"\"\n",
                     {"'Gone'", "no-such-lib.so"},
                     ""},
        CStartFailure{"factory missing", TESTSVC ":_make_Nope() \"-m @MARKER@\"\n",
                     {"'TestSvc'", "_make_Nope"},
                     ""},
        CStartFailure{"svc.conf missing", std::nullopt, {"cannot read service configuration", "svc.conf"}, ""},
        // Refused before ACE sees the file: the service that is right is
        // not even loaded.
        CStartFailure{"factory without parentheses", TESTSVC ":_make_TestSvc \"-m @MARKER@\"\n",
                     {"line 1", "directive 'dynamic TestSvc'", "has no '()'", "_make_TestSvc()'"},
                     ""},
        CStartFailure{"NUL byte at the start", "\0"s + TESTSVC ":_make_TestSvc() \"-m @MARKER@\"\n",
                     {"line 1", "NUL byte"},
                     ""},
        CStartFailure{"the same service twice",
                     TESTSVC ":_make_TestSvc() \"-m @MARKER@\"\n" TESTSVC ":_make_TestSvc() \"-m @MARKER@ -x\"\n",
                     {"line 2", "directive 'dynamic TestSvc'", "again after line 1", "name of its own"},
                     ""},
        CStartFailure{"no service", "# nothing here yet\n", {"names no service to run", "'dynamic'"}, ""}),
    [](const ::testing::TestParamInfo<CStartFailure>& p) {
        // GoogleTest takes only letters, digits and underscores here: "init returns -1" becomes
        // "init_returns__1".
        std::string name = p.param.m_what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// Several services fail: the first one's cause comes first, each later one
// follows on a line of its own with its own reason, and no reason is put on
// a service that gave none.
TEST_F(HostProcessTest, AFailedStartPrintsTheFirstFailureFirstAndEachLaterOneAfterIt)
{
    // Builds one whole directive line, so a service's place in the concatenation is its line
    // number in svc.conf.
    const auto service = [this](const std::string& name, const std::string& args) {
        return "dynamic " + name + " Service_Object * " VARO_TEST_SERVICE ":_make_TestSvc() \"-m " + m_marker + " " +
               args + "\"\n";
    };
    struct CCase
    {
        const char* m_what;
        std::string m_conf;
        std::vector<std::string> m_lines; // @CONF@ stands for the svc.conf path
    };
    const CCase cases[] = {
        {"each gives a reason",
         service("First", "-fail -why the-first-cause") + service("Second", "-fail -why a-knock-on"),
         {"varo-host: service 'First' (@CONF@ line 1) failed to load, and 1 more service(s): its init returned -1: "
          "the-first-cause; correct what the service reports",
          "varo-host: service 'Second' (@CONF@ line 2) failed to load too: a-knock-on"}},
        {"the first gives none",
         service("First", "-fail") + service("Second", "-fail -why its-own"),
         {"varo-host: service 'First' (@CONF@ line 1) failed to load, and 1 more service(s): its init returned -1; "
          "check the directive's library path, factory name and arguments",
          "varo-host: service 'Second' (@CONF@ line 2) failed to load too: its-own"}},
        {"a service between them loads",
         service("First", "-fail -why the-first-cause") + service("Fine", "") + service("Third", "-fail -why late"),
         {"varo-host: service 'First' (@CONF@ line 1) failed to load, and 1 more service(s): its init returned -1: "
          "the-first-cause; correct what the service reports",
          "varo-host: service 'Third' (@CONF@ line 3) failed to load too: late"}},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_what);
        WriteConf(c.m_conf);
        EXPECT_EQ(Run({"-f", m_conf}), 2);
        std::string expected;
        // Taken by copy because the placeholder is replaced in it. Every expected line must hold
        // @CONF@, as replace throws when find returns npos.
        for (std::string line : c.m_lines)
        {
            line.replace(line.find("@CONF@"), 6, m_conf);
            expected += line + "\n";
        }
        // Whole-text equality also proves the order of the lines and that no other line was
        // printed.
        EXPECT_EQ(Err(), expected);
        EXPECT_EQ(Out(), "");
    }
}

TEST_F(HostProcessTest, GivesUpOnAServiceThatDoesNotCloseInTime)
{
    WriteConf(Directive("-finisleep 20000"));
    // The limit is given in seconds, and the message reports it in milliseconds: 0.5 becomes 500
    // ms.
    Start({"-f", m_conf, "--stop-timeout", "0.5"});
    ASSERT_TRUE(WaitUntilServing()) << Err();
    ASSERT_EQ(kill(m_pid, SIGTERM), 0);
    // Exit 3 sets an overrun stop apart from a clean stop (0), a refused command line (1) and a
    // failed start (2).
    EXPECT_EQ(WaitExit(), 3);
    EXPECT_EQ(CountLines(Err()), 1) << Err();
    EXPECT_NE(Err().find("did not finish within 500 ms"), std::string::npos) << Err();
    // Neither fini nor delete is recorded, since the host exits while the service is still
    // closing.
    EXPECT_EQ(Marker(), "init 4 sigterm-blocked\nsuspend\n");
}

TEST_F(HostProcessTest, CommandLine)
{
    EXPECT_EQ(Run({"--help"}), 0);
    EXPECT_NE(Out().find("-f,--file"), std::string::npos) << Out();

    EXPECT_EQ(Run({"--version"}), 0);
    // rfind with position 0 matches only at the very start, so this checks the prefix.
    EXPECT_EQ(Out().rfind("varo-host ", 0), 0u) << Out();

    EXPECT_EQ(Run({}), 1);
    EXPECT_NE(Err().find("--file is required"), std::string::npos) << Err();

    // No svc.conf was written in this test, and a missing one gives exit 2; the 1 shows that the
    // negative timeout is refused before the file is read.
    EXPECT_EQ(Run({"-f", m_conf, "--stop-timeout", "-1"}), 1);
}
}  // namespace
