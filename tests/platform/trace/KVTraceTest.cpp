/*
 * Tests tracing from the scope object to the written line: message boundaries, captures,
 * destinations, reopening of files and use from many threads. A KVTraceScope is built for an
 * instance and a scope name, writes entry and exit at its own level, and hands out a stream per
 * level. What is written goes to stderr or a file as CTraceConfig says, and to a CTraceCapture of
 * that instance and level, from which most tests read it back. Settings are process-wide, so the
 * fixture resets them around each test.
 */
#include "KVLocation.h"
#include "CNXException.h"
#include "trace/KVTrace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// "<time> [<thread>] <instance> <level> <scope> <text>"
const char* const s_linePrefix = R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z \[[0-9]+\] )";

class KVTraceTest : public ::testing::Test
{
protected:
    void SetUp() override { CTraceConfig::Configure(""); }
    // The settings are reset before the files are removed, so no instance is left configured to
    // write to a deleted file. The error_code overload keeps a failed removal from throwing out of
    // the teardown.
    void TearDown() override
    {
        CTraceConfig::Configure("");
        std::error_code ignored;
        for (const auto& file : m_files)
            std::filesystem::remove(file, ignored);
    }

    // Gives a path and creates nothing. Process id and test name keep parallel runs apart, and a
    // leftover is removed because tracing appends: old lines would spoil the line counts.
    std::string TempFile(const std::string& name)
    {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        auto path = std::filesystem::temp_directory_path() /
                    ("varo-trace-" + std::to_string(::getpid()) + "-" + test->name() + "-" + name + ".log");
        std::filesystem::remove(path);
        m_files.push_back(path);
        return path.string();
    }

    static std::vector<std::string> ReadLines(const std::string& path)
    {
        // A file that does not exist gives an empty list, so a missing file shows up as a wrong
        // line count.
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::vector<std::filesystem::path> m_files;
};

std::vector<std::string> Texts(const std::vector<CTraceRecord>& records)
{
    std::vector<std::string> texts;
    for (const auto& record : records)
        texts.push_back(std::to_string(record.m_level) + " " + record.m_text);
    return texts;
}

TEST_F(KVTraceTest, DefaultsWriteErrorsAndWarningsToStderrInTheLineFormat)
{
    ::testing::internal::CaptureStderr();
    {
        // The scope's own level is 9, which the defaults leave off, so no entry or exit line joins
        // the two expected ones.
        KVTraceScope scope("SystemTrace", "a.cpp::C::f():12", 9);
        scope(1) << "failed: " << 42 << std::endl;
        scope(2) << "retrying" << std::endl;
        scope(3) << "information" << std::endl;
        scope(9) << "a step" << std::endl;
    }
    const std::string printed = ::testing::internal::GetCapturedStderr();
    std::istringstream lines(printed);
    std::string first, second, third;
    std::getline(lines, first);
    std::getline(lines, second);
    // No third line: levels 3 and 9 were dropped.
    EXPECT_FALSE(std::getline(lines, third)) << printed;
    EXPECT_THAT(first, ContainsRegex(std::string(s_linePrefix) + R"(SystemTrace 1 a\.cpp::C::f\(\):12 failed: 42$)"));
    EXPECT_THAT(second, ContainsRegex(std::string(s_linePrefix) + R"(SystemTrace 2 a\.cpp::C::f\(\):12 retrying$)"));
}

TEST_F(KVTraceTest, ScopeWritesEntryAndExitAtItsLevel)
{
    // The capture turns level 9 on for "Svc" by itself; the defaults would leave it off.
    CTraceCapture capture("Svc", {9});
    {
        KVTraceScope scope("Svc", KV_LOCATION("C::Method()"), 9);
        scope(9) << "step" << std::endl;
    }
    // Read after the inner block, because "exit" is written when the scope is destroyed.
    const auto records = capture.Records();
    EXPECT_THAT(Texts(records), ::testing::ElementsAre("9 entry", "9 step", "9 exit"));
    for (const auto& record : records)
    {
        EXPECT_EQ(record.m_instance, "Svc");
        // KV_LOCATION puts in the line of its call, so the pattern takes any number there.
        EXPECT_THAT(record.m_scope, ContainsRegex(R"(KVTraceTest\.cpp::C::Method\(\):[0-9]+$)"));
    }
}

TEST_F(KVTraceTest, CaptureRecordsItsLevelsOnItsInstanceOnlyAndEndsWithIt)
{
    // With everything off, whatever is enabled below comes from the captures alone.
    CTraceConfig::Configure("off");
    {
        CTraceCapture a("A", {3});
        CTraceCapture b("B", {3, 6});
        EXPECT_TRUE(CTraceConfig::IsEnabled("A", 3));
        EXPECT_FALSE(CTraceConfig::IsEnabled("A", 6));
        EXPECT_FALSE(CTraceConfig::IsEnabled("C", 3));
        ::testing::internal::CaptureStderr();
        {
            KVTraceScope scopeA("A", "a", 9);
            KVTraceScope scopeB("B", "b", 9);
            KVTraceScope scopeC("C", "c", 9);
            scopeA(3) << "a three" << std::endl;
            scopeA(6) << "a six" << std::endl;
            scopeB(3) << "b three" << std::endl;
            scopeB(6) << "b six " << 6L << ' ' << 6u << std::endl;
            scopeC(3) << "c three" << std::endl;
        }
        EXPECT_THAT(::testing::internal::GetCapturedStderr(), IsEmpty()) << "capture-only levels are not printed";
        // No entry or exit here: the scopes write those at level 9, which neither capture asked
        // for.
        EXPECT_THAT(Texts(a.Records()), ::testing::ElementsAre("3 a three"));
        EXPECT_THAT(Texts(b.Records()), ::testing::ElementsAre("3 b three", "6 b six 6 6"));
        // Find looks for part of the text, and a second argument narrows it to one level. An empty
        // text matches whatever was recorded at that level.
        EXPECT_THAT(Texts(b.Find("six")), ::testing::ElementsAre("6 b six 6 6"));
        EXPECT_THAT(Texts(b.Find("three", 6)), IsEmpty());
        EXPECT_THAT(Texts(b.Find("", 3)), ::testing::ElementsAre("3 b three"));
        b.Clear();
        EXPECT_THAT(b.Records(), IsEmpty());
    }
    // The levels a capture turned on go off again when it is destroyed.
    EXPECT_FALSE(CTraceConfig::IsEnabled("A", 3));
    EXPECT_FALSE(CTraceConfig::IsEnabled("B", 6));
    EXPECT_THROW(CTraceCapture("A", {0}), CNXException);
}

TEST_F(KVTraceTest, MessageEndsWithEndlOrWhenAnotherLevelStartsOrWhenTheScopeEnds)
{
    CTraceConfig::Configure("off");
    // Level 6 is left out on purpose: a disabled level is needed further down.
    CTraceCapture capture("Svc", {1, 3});
    {
        KVTraceScope scope("Svc", "s", 9);
        scope(3).GetStream() << std::string("sent message"); // the send path: no std::endl
        // Asking for another level closes the pending level 3 message, which is therefore recorded
        // first.
        scope(1) << "next, at another level" << std::endl;
        // One message through three calls at one level, as the module traces
        // a caught exception.
        scope(1) << "Caught CNXException: ";
        // The exception is written through the underlying std::ostream. No std::endl has come yet
        // at this level, so the three calls make up one record.
        scope(1).GetStream() << CNXException("ctx", 5, "boom");
        scope(1) << std::endl;
        scope(3).GetStream() << std::string("ended on the ostream") << std::endl;
        scope(3) << "so this is another" << std::endl;
        scope(3) << "unended ";
        // Writes nothing itself, yet it ends the pending message: "unended " and the text after it
        // become two records, although both are at level 3.
        scope(6) << "disabled" << std::endl;
        // Closed by the end of the scope.
        scope(3) << "at the end, unended";
    }
    EXPECT_THAT(Texts(capture.Records()),
                ::testing::ElementsAre("3 sent message", "1 next, at another level",
                                       "1 Caught CNXException: ctx: boom (code 5)", "3 ended on the ostream",
                                       "3 so this is another", "3 unended ", "3 at the end, unended"));
}

TEST_F(KVTraceTest, FormatChangesOfOneMessageDoNotLeakIntoTheNext)
{
    CTraceCapture capture("Svc", {3});
    KVTraceScope scope("Svc", "s", 9);
    // std::hex stays set on an ordinary ostream, so the next 255 would come out as "ff" too if the
    // format were not reset between messages.
    scope(3).GetStream() << std::hex << 255 << std::endl;
    scope(3) << 255 << std::endl;
    EXPECT_THAT(Texts(capture.Records()), ::testing::ElementsAre("3 ff", "3 255"));
}

// One way of building a scope: the settings in force at that moment and the length of the name, to
// which the test adds the seven characters of "::f():7".
struct CTemporaryCase
{
    const char* m_what;
    const char* m_settings;
    std::size_t m_nameLength;
};

// The caller's names die as soon as the scope is built, whether passed as
// temporaries or as objects the caller destroys; every way the scope keeps
// them must survive that (ASan reports a use after free otherwise).
TEST_F(KVTraceTest, ScopeKeepsItsNamesWhenTheCallersObjectsAreGone)
{
    // The rows differ in whether level 9 is on when the scope is built. Where it is off no entry
    // line is written, but the names are still needed for the error that comes later.
    const CTemporaryCase cases[] = {
        {"scope level enabled", "*=1,9", 40},
        {"scope level disabled, errors enabled", "*=1", 40},
        {"long names", "*=1,9", 400},
        {"only another instance enables the scope's level", "*=1;Other=9", 40},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases)
    {
        CTraceConfig::Configure(c.m_settings);
        // Enables level 1 only, so each scope leaves a single record, its error.
        CTraceCapture capture("Svc", {1});
        const std::string name = std::string(c.m_nameLength, 'n') + "::f():7";
        {
            // Both KVString temporaries are destroyed at the end of this statement, before the
            // scope is used.
            KVTraceScope fromTemporaries(KVString(std::string("Sv") + "c"), KVString(name.c_str()), 9);
            auto instance = std::make_unique<KVString>("Svc");
            auto scopeName = std::make_unique<KVString>(name);
            KVTraceScope fromObjects(*instance, *scopeName, 9);
            instance.reset();
            scopeName.reset();
            // Has the length of the freed name, so a scope that kept a mere pointer could show x's
            // in place of its name even without ASan.
            std::string overwrite(name.size(), 'x'); // may reuse the freed storage
            fromTemporaries(1) << "error" << std::endl;
            fromObjects(1) << "error" << std::endl;
        }
        const auto records = capture.Find("error", 1);
        ASSERT_EQ(records.size(), 2U) << c.m_what;
        for (const auto& record : records)
        {
            EXPECT_EQ(record.m_instance, "Svc") << c.m_what;
            EXPECT_EQ(record.m_scope, name) << c.m_what;
        }
    }
    ::testing::internal::GetCapturedStderr();
}

TEST_F(KVTraceTest, LevelsOutsideTheRangeAndEverythingOffWriteNothing)
{
    CTraceConfig::Configure("off");
    {
        CTraceCapture capture("Svc", {1});
        KVTraceScope scope("Svc", "s", 9);
        // A level out of range gives a disabled stream and does not throw, unlike the same level
        // in the settings or in a capture.
        EXPECT_FALSE(scope(0).IsEnabled());
        EXPECT_FALSE(scope(32).IsEnabled());
        EXPECT_FALSE(scope(-1).IsEnabled());
        scope(0) << "zero" << std::endl;
        EXPECT_TRUE(scope(1).IsEnabled());
        // Asking for an enabled stream without writing to it makes no record.
        EXPECT_THAT(capture.Records(), IsEmpty());
    }
    // The capture is gone, so level 1 is off as well.
    KVTraceScope scope("Svc", "s", 9);
    IKVStream& stream = scope(1);
    EXPECT_FALSE(stream.IsEnabled());
    // A null `const char*` must not be given to a std::ostream; the disabled stream has to drop it
    // without looking at it.
    stream << "nothing" << 1 << 2.5 << static_cast<const char*>(nullptr) << std::endl;
    stream.GetStream() << "nothing either" << std::endl;
    EXPECT_FALSE(stream.IsEnabled());
}

TEST_F(KVTraceTest, EachInstanceWritesToItsOwnDestination)
{
    const std::string fileA = TempFile("a");
    const std::string fileB = TempFile("b");
    // A and Shared name the same path, so both their lines have to end up whole in one file, in
    // the order written.
    CTraceConfig::Configure("*=1;A=1,3@file:" + fileA + ";B=1@file:" + fileB + ";Shared=1@file:" + fileA);
    ::testing::internal::CaptureStderr();
    {
        KVTraceScope a("A", "a.cpp::A::f():1", 9);
        KVTraceScope b("B", "b.cpp::B::f():2", 9);
        KVTraceScope shared("Shared", "s.cpp::S::f():3", 9);
        KVTraceScope other("Other", "o.cpp::O::f():4", 9);
        a(3) << "to file a" << std::endl;
        b(1) << "to file b" << std::endl;
        b(3) << "disabled on b" << std::endl;
        shared(1) << "also to file a" << std::endl;
        other(1) << "to stderr" << std::endl;
    }
    const std::string printed = ::testing::internal::GetCapturedStderr();

    const auto linesA = ReadLines(fileA);
    ASSERT_EQ(linesA.size(), 2U);
    EXPECT_THAT(linesA[0], ContainsRegex(std::string(s_linePrefix) + R"(A 3 a\.cpp::A::f\(\):1 to file a$)"));
    EXPECT_THAT(linesA[1], ContainsRegex(std::string(s_linePrefix) + R"(Shared 1 s\.cpp::S::f\(\):3 also to file a$)"));
    const auto linesB = ReadLines(fileB);
    ASSERT_EQ(linesB.size(), 1U);
    EXPECT_THAT(linesB[0], HasSubstr("B 1 b.cpp::B::f():2 to file b"));
    EXPECT_THAT(printed, HasSubstr("Other 1 o.cpp::O::f():4 to stderr"));
    // Each line meant for a file has the word "file" in its text, so this one check covers both
    // files.
    EXPECT_THAT(printed, ::testing::Not(HasSubstr("file")));

    // Configuring again appends to the file rather than starting it afresh.
    CTraceConfig::Configure("A=1@file:" + fileA);
    // The unnamed scope lives until the end of the statement, which is enough for one message. It
    // makes three lines: the two from before and this one.
    KVTraceScope("A", "a", 9)(1) << "appended" << std::endl;
    EXPECT_EQ(ReadLines(fileA).size(), 3U);
}

TEST_F(KVTraceTest, FileThatCannotBeOpenedThrowsAndKeepsTheSettings)
{
    // Level 6 is neither a default nor in the text that fails, so finding it on afterwards shows
    // that the old settings are still in force.
    CTraceConfig::Configure("A=6");
    // Missing directories are created; a directory that is a file cannot be.
    const std::string notADirectory = TempFile("plain");
    // The temporary stream closes the file at the end of the statement, so the plain file is
    // complete before a path below it is tried.
    std::ofstream(notADirectory) << "a plain file\n";
    const std::string missing = notADirectory + "/trace.log";
    try
    {
        CTraceConfig::Configure("A=1@file:" + missing);
        ADD_FAILURE() << "no exception";
    }
    catch (const CNXException& error)
    {
        EXPECT_THAT(error.GetErrorMessage(), HasSubstr("cannot open the trace file \"" + missing + "\""));
    }
    EXPECT_TRUE(CTraceConfig::IsEnabled("A", 6));
}

TEST_F(KVTraceTest, EnvironmentFileIsTheDestinationOfInstancesThatNameNone)
{
    const std::string file = TempFile("env");
    ::setenv("VARO_TRACE", "*=1;Loud=1@stderr", 1);
    ::setenv("VARO_TRACE_FILE", file.c_str(), 1);
    // The variables are read during this call, so they can be unset at once and do not reach other
    // tests.
    CTraceConfig::ConfigureFromEnvironment();
    ::unsetenv("VARO_TRACE");
    ::unsetenv("VARO_TRACE_FILE");
    ::testing::internal::CaptureStderr();
    // "Quiet" falls under `*`, which names no destination and so takes the file; "Loud" names
    // stderr and keeps it.
    KVTraceScope("Quiet", "q", 9)(1) << "to the file" << std::endl;
    KVTraceScope("Loud", "l", 9)(1) << "to stderr" << std::endl;
    const std::string printed = ::testing::internal::GetCapturedStderr();
    const auto lines = ReadLines(file);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], HasSubstr("Quiet 1 q to the file"));
    EXPECT_THAT(printed, HasSubstr("Loud 1 l to stderr"));
    EXPECT_THAT(printed, ::testing::Not(HasSubstr("to the file")));
}

// Log rotation: the file is moved away, the reopen starts a new one under
// the old name; the instance of its own and the one inheriting `*` both
// follow, stderr is left alone, and levels set meanwhile stay.
TEST_F(KVTraceTest, ReopenStartsEveryFileMovedAwayAnew)
{
    const std::string shared = TempFile("shared");
    const std::string own = TempFile("own");
    const std::string sharedOld = TempFile("shared-old");
    const std::string ownOld = TempFile("own-old");
    CTraceConfig::Configure("*=1@file:" + shared + ";Own=1@file:" + own + ";Loud=1@stderr");
    // Level 3 is not in the configured text, so the later "Own 3" lines show both that SetLevels
    // kept the file and that the reopen kept the level.
    CTraceConfig::SetLevels("Own", {1, 3});
    KVTraceScope("Any", "a", 9)(1) << "before" << std::endl;
    KVTraceScope("Own", "o", 9)(3) << "before" << std::endl;
    // On POSIX systems an open file follows its rename, so without the reopen the "after" lines
    // would go on into the old files.
    std::filesystem::rename(shared, sharedOld);
    std::filesystem::rename(own, ownOld);

    CTraceConfig::ReopenFiles();
    KVTraceScope("Any", "a", 9)(1) << "after" << std::endl;
    KVTraceScope("Own", "o", 9)(3) << "after" << std::endl;
    ::testing::internal::CaptureStderr();
    KVTraceScope("Loud", "l", 9)(1) << "still on stderr" << std::endl;
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("still on stderr"));

    for (const auto& [file, old, instance] :
         {std::tuple {shared, sharedOld, "Any 1 a "}, std::tuple {own, ownOld, "Own 3 o "}})
    {
        const auto before = ReadLines(old);
        const auto after = ReadLines(file);
        // One line in each file: nothing written before the reopen is in the new file, and nothing
        // written after it is in the old one.
        ASSERT_EQ(before.size(), 1U) << old;
        ASSERT_EQ(after.size(), 1U) << file;
        EXPECT_THAT(before[0], HasSubstr(std::string(instance) + "before"));
        EXPECT_THAT(after[0], HasSubstr(std::string(instance) + "after"));
    }
}

TEST_F(KVTraceTest, ReopenThatFailsNamesTheFileAndKeepsWritingWhereItDid)
{
    const std::string folder = TempFile("folder");
    // TempFile only gives a name; here it becomes a directory that can later be swapped for a
    // plain file.
    std::filesystem::create_directory(folder);
    const std::string file = folder + "/trace.log";
    const std::string good = TempFile("good");
    CTraceConfig::Configure("*=1@file:" + good + ";Lost=1@file:" + file);
    KVTraceScope("Lost", "l", 9)(1) << "before" << std::endl;
    // The directory is replaced by a plain file: nothing can be created there.
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "in the way\n";
    // The good file is deleted as well, so that a reopen which stopped at the failing file could
    // be told from one that went on.
    std::filesystem::remove(good);
    try
    {
        CTraceConfig::ReopenFiles();
        ADD_FAILURE() << "no exception";
    }
    catch (const CNXException& error)
    {
        EXPECT_THAT(error.GetErrorMessage(), HasSubstr("cannot open the trace file \"" + file));
    }
    EXPECT_TRUE(CTraceConfig::IsEnabled("Lost", 1));
    // The failure of one file does not hold up the other: the good file exists again and holds
    // just this line, as the deleted one had taken nothing with it.
    KVTraceScope("Any", "a", 9)(1) << "reopened all the same" << std::endl;
    EXPECT_EQ(ReadLines(good).size(), 1U);
}

// Writers on many threads, with the settings and captures changing under
// them: every line arrives whole, once, on its own instance.
TEST_F(KVTraceTest, ConcurrentWritersKeepTheirLinesWhole)
{
    constexpr int s_threads = 8;
    constexpr int s_messages = 300;
    // "Quiet" gets a file because its levels change during the run, and its output would otherwise
    // clutter stderr.
    CTraceConfig::Configure("*=off;Quiet=off@file:" + TempFile("quiet"));
    CTraceCapture capture("Busy", {3, 9});
    std::atomic<bool> stop {false};
    // Keeps changing the settings and creating and destroying a capture while the writers run.
    // Neither touches "Busy", so the number of its records stays predictable.
    std::thread churn([&stop] {
        while (!stop.load())
        {
            CTraceConfig::SetLevels("Quiet", {1, 6});
            CTraceCapture other("Other", {3});
            CTraceConfig::SetLevels("Quiet", {1});
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < s_threads; ++t)
    {
        writers.emplace_back([t] {
            for (int i = 0; i < s_messages; ++i)
            {
                // A new scope for each message, named after its thread: "w3" for thread 3. Each
                // one adds an entry, a message and an exit to the capture.
                KVTraceScope scope("Busy", "w" + std::to_string(t), 9);
                scope(3) << "thread " << t << " message " << i << std::endl;
                scope(6) << "disabled " << i << std::endl;
                scope(6).GetStream() << std::string("disabled too") << std::endl;
                KVTraceScope quiet("Quiet", "q", 9);
                // Whether level 6 is on depends on what `churn` did last, so these lines are not
                // counted. The message has no std::endl and ends with the scope.
                quiet(6).GetStream() << "maybe " << i;
            }
        });
    }
    // The writers are joined before `churn` is told to stop, so the settings keep changing for as
    // long as anything is written. `churn` is then joined before `stop`, which it reads by
    // reference, goes out of scope.
    for (auto& writer : writers)
        writer.join();
    stop = true;
    churn.join();

    const auto records = capture.Records();
    // 8 threads * 300 messages * 3 records = 7200; a lost or doubled record changes the sum.
    ASSERT_EQ(records.size(), static_cast<std::size_t>(s_threads * s_messages * 3));
    // The message number expected next from each thread. Threads may interleave freely in the
    // capture, but the messages of one thread have to come in order.
    std::vector<int> next(s_threads, 0);
    for (const auto& record : records)
    {
        if (record.m_level == 9)
            continue;
        // The digits after the "w" give the thread, which also ties the scope name to the text of
        // the same record.
        const int t = std::stoi(record.m_scope.substr(1));
        EXPECT_EQ(record.m_text, "thread " + std::to_string(t) + " message " + std::to_string(next[t]));
        ++next[t];
    }
    // Each thread got through to its last message: 300 in each place.
    EXPECT_EQ(next, std::vector<int>(s_threads, s_messages));
}
} // namespace
