/*
 * Checks ConfigMgr against real files. ParseConfigArgs turns -f and -n into one name of the form
 * file#node, and Get, Update and Rewrite all take such a name. Get fills a CNXXMLData with its
 * cursor on the node, Update writes a document back, and Rewrite does both around a callback that
 * says whether to store. The file tests share a fixture that gives each its own directory, so they
 * can check what is left beside the file as well as its contents. Two of them run threads to show
 * that no change is lost and no half-written file is read.
 */
#include "config/ConfigMgr.h"
#include "CNXException.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Takes the list by value because argv needs writable char pointers, and these point into the
// strings of this copy. No program name is put first, so argv[0] is already the first argument.
std::string Parse(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    // An empty list is passed as a count of 0 with a null pointer, which ParseConfigArgs must
    // accept and report as a missing -f.
    return ConfigMgr::ParseConfigArgs(static_cast<int>(argv.size()), argv.empty() ? nullptr : argv.data());
}

TEST(ConfigMgrArguments, GoodArgumentLists)
{
    // Relative files are expected back as absolute paths, so the expected names are built from the
    // current directory.
    const std::string here = fs::current_path().lexically_normal().string();
    const struct
    {
        std::vector<std::string> m_arguments;
        std::string m_name;
    } cases[] = {
        {{"-f", "cfg.xml", "-n", "Services/varoSvc"}, here + "/cfg.xml#Services/varoSvc"},
        {{"-n", "varoSvc", "-f", "cfg.xml"}, here + "/cfg.xml#varoSvc"},
        {{"-fcfg.xml", "-nvaroSvc"}, here + "/cfg.xml#varoSvc"},
        {{"-f", "cfg.xml"}, here + "/cfg.xml"},
        {{"-f", here + "/sub/../cfg.xml", "-n", "a:b/c-d.e"}, here + "/cfg.xml#a:b/c-d.e"},
        {{"-f", "conf#1.xml"}, here + "/conf#1.xml"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        EXPECT_EQ(Parse(c.m_arguments), c.m_name);
    }
}

TEST(ConfigMgrArguments, BadArgumentListsNameTheArgument)
{
    const struct
    {
        std::vector<std::string> m_arguments;
        std::string m_named;
    } cases[] = {
        {{}, "-f <configuration file> is missing"},
        {{"-n", "varoSvc"}, "-f <configuration file> is missing"},
        {{"-f"}, "-f needs the configuration file"},
        {{"-f", ""}, "-f needs the configuration file"},
        {{"-f", "-n", "varoSvc"}, "-f needs the configuration file"},
        {{"-f", "cfg.xml", "-n"}, "-n needs the node"},
        {{"-x"}, "\"-x\" is not an argument"},
        {{"cfg.xml"}, "\"cfg.xml\" is not an argument"},
        {{"-f", "a.xml", "-f", "b.xml"}, "-f is given twice"},
        {{"-f", "a.xml", "-n", "/Services"}, "empty step"},
        {{"-f", "a.xml", "-n", "a//b"}, "empty step"},
        {{"-f", "a.xml", "-n", "a/"}, "empty step"},
        {{"-f", "a.xml", "-n", "a b"}, "\"a b\", which is not an XML element name"},
        {{"-f", "a.xml", "-n", "a#b"}, "not an XML element name"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_named);
        try
        {
            Parse(c.m_arguments);
            ADD_FAILURE() << "accepted";
        }
        catch (const CNXException& error)
        {
            EXPECT_NE(error.GetErrorMessage().find(c.m_named), std::string::npos) << error.GetErrorMessage();
            // The usage line must be in the message whatever the mistake was.
            EXPECT_NE(error.GetErrorMessage().find("-f <configuration file> [-n <node>]"), std::string::npos);
            EXPECT_EQ(error.GetErrorCode(), VARO_ERR_CONFIG);
        }
    }
}

// A directory of its own per test, removed afterwards.
class CConfigDir : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "configmgr-XXXXXX").string();
        // mkdtemp replaces the X characters in the buffer it is given, so pattern holds the real
        // directory name only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Returns the full path, ready to be joined with "#node".
    std::string Write(const std::string& name, const std::string& contents)
    {
        const fs::path path = m_dir / name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is returned.
        std::ofstream(path, std::ios::binary) << contents;
        return path.string();
    }

    // Reads in binary mode so that comparisons are byte for byte.
    static std::string Contents(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // directory_iterator gives no fixed order, so a caller that expects more than one name has to
    // sort the result.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir))
            names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path m_dir;
};

const char* const s_config = "<Services>\n  <varoSvc>\n    <ReceiveBuffer>abc</ReceiveBuffer>\n"
                             "    <IPC><Peer Topic=\"p\"/></IPC>\n  </varoSvc>\n</Services>\n";

TEST_F(CConfigDir, GetErrorsNameFilePositionAndReason)
{
    const std::string good = Write("good.xml", s_config);
    const std::string bad = Write("bad.xml", "<Services>\n  <varoSvc>\n    <Contact>x</Contacts>\n</Services>\n");
    const std::string empty = Write("empty.xml", "");
    const struct
    {
        std::string m_name;
        std::vector<std::string> m_named;
    } cases[] = {
        {(m_dir / "missing.xml").string(), {"missing.xml", "No such file or directory", "-f"}},
        {bad + "#Services/varoSvc", {"bad.xml", "line 3, column 17", "mismatch"}},
        {empty + "#Services", {"empty.xml", "line 1, column 1"}},
        {good + "#Services/varoSvd", {"good.xml", "node \"Services/varoSvd\"", "\"Services\" at line 1, column 1",
                                      "no child element \"varoSvd\""}},
        {good + "#Config/varoSvc", {"good.xml", "document element is \"Services\", not \"Config\""}},
        {m_dir.string() + "#Services", {"read the configuration file", "Is a directory"}},
        {"#Services", {"names no file"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        CNXXMLData data;
        // Loaded beforehand so that the check after the catch can show that a failed Get leaves
        // the caller's document as it was.
        data.Load("<kept/>", "kept.xml", "");
        try
        {
            ConfigMgr::Get(c.m_name, data);
            ADD_FAILURE() << "loaded";
        }
        catch (const CNXException& error)
        {
            for (const std::string& named : c.m_named)
                EXPECT_NE(error.GetErrorMessage().find(named), std::string::npos) << error.GetErrorMessage();
        }
        EXPECT_EQ(data.GetSourceName(), "kept.xml");
    }
}

// Get does not look at values, so the bad number is found when it is read. The error must still
// name the file, the full node path and the position from the load.
TEST_F(CConfigDir, NonNumericIntegerAfterGet)
{
    const std::string file = Write("cfg.xml", s_config);
    CNXXMLData data;
    ConfigMgr::Get(file + "#Services/varoSvc", data);
    int buffer = 0;
    try
    {
        data.GetChildValue(buffer, "ReceiveBuffer");
        ADD_FAILURE() << "read";
    }
    catch (const CNXException& error)
    {
        const std::string message = error.GetErrorMessage();
        for (const char* named : {"cfg.xml", "Services/varoSvc/ReceiveBuffer", "line 3, column 5", "\"abc\""})
            EXPECT_NE(message.find(named), std::string::npos) << message;
    }
}

TEST_F(CConfigDir, UpdateIsSeenByTheNextGetAndKeepsTheFileMode)
{
    const std::string file = Write("cfg.xml", s_config);
    // A mode set explicitly, so that keeping it cannot be confused with the mode a newly created
    // file gets from the umask.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const std::string name = file + "#Services/varoSvc";
    CNXXMLData data;
    ConfigMgr::Get(name, data);
    data.SetAttribute("Topic", "p.full", "IPC/Peer");
    data.MoveToRoot();
    ConfigMgr::Update(name, data);

    std::string expected = s_config;
    // The quotes are part of the search because a bare p would first match inside "Topic". 3 is
    // the length of "p" with its quotes.
    expected.replace(expected.find("\"p\""), 3, "\"p.full\"");
    // The whole document is written back, not just the part below varoSvc.
    EXPECT_EQ(Contents(file), expected);
    CNXXMLData again;
    ConfigMgr::Get(name, again);
    std::string topic;
    again.GetAttribute("Topic", topic, "IPC/Peer");
    EXPECT_EQ(topic, "p.full");

    struct stat status;
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type bits from st_mode and keeps the permission bits.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // Shows that no temporary or lock file is left beside the configuration file.
    EXPECT_EQ(Entries(), std::vector<std::string>{"cfg.xml"});
}

// Rewrites from several threads at once, each adding its own attribute to
// what it read: none is lost. Plain Get and Update could lose one, between
// another's read and write.
TEST_F(CConfigDir, RewritesAtOnceLoseNoChange)
{
    const std::string name = Write("cfg.xml", s_config) + "#Services/varoSvc";
    constexpr int s_threads = 6;
    constexpr int s_rounds = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < s_threads; ++t)
        threads.emplace_back([&name, t] {
            for (int round = 0; round < s_rounds; ++round)
                ConfigMgr::Rewrite(name, [&](CNXXMLData& data) {
                    // The name is unique to thread and round, from a0_0 to a5_4, so 6 threads with
                    // 5 rounds must leave 30 attributes.
                    data.SetAttribute("a" + std::to_string(t) + "_" + std::to_string(round), "1", "IPC/Peer");
                    return true;
                });
        });
    for (std::thread& thread : threads)
        thread.join();

    CNXXMLData data;
    ConfigMgr::Get(name, data);
    for (int t = 0; t < s_threads; ++t)
        for (int round = 0; round < s_rounds; ++round)
            EXPECT_TRUE(data.HasAttribute("a" + std::to_string(t) + "_" + std::to_string(round), "IPC/Peer"))
                << t << "/" << round;
}

// A change that says it changed nothing, or fails, stores nothing.
TEST_F(CConfigDir, RewriteStoresOnlyAChangeThatSaysSo)
{
    const std::string file = Write("cfg.xml", s_config);
    const std::string name = file + "#Services/varoSvc";
    ConfigMgr::Rewrite(name, [](CNXXMLData& data) {
        data.SetAttribute("Topic", "unchanged", "IPC/Peer");
        return false;
    });
    EXPECT_EQ(Contents(file), s_config);
    // The callback edits the document before it throws. The exception must reach the caller and
    // the edit must be dropped with it.
    EXPECT_THROW(ConfigMgr::Rewrite(name,
                                    [](CNXXMLData& data) -> bool {
                                        data.SetAttribute("Topic", "thrown", "IPC/Peer");
                                        throw CNXException("test", 0, "refused");
                                    }),
                 CNXException);
    EXPECT_EQ(Contents(file), s_config);
    ConfigMgr::Rewrite(name, [](CNXXMLData& data) {
        data.SetAttribute("Topic", "p.full", "IPC/Peer");
        return true;
    });
    std::string expected = s_config;
    expected.replace(expected.find("\"p\""), 3, "\"p.full\"");
    EXPECT_EQ(Contents(file), expected);
}

TEST_F(CConfigDir, UpdateThroughALinkReplacesTheTarget)
{
    const std::string file = Write("real.xml", s_config);
    const fs::path link = m_dir / "link.xml";
    // The target is relative, so it is looked up in the directory of the link.
    fs::create_symlink("real.xml", link);
    CNXXMLData data;
    ConfigMgr::Get(link.string() + "#Services/varoSvc", data);
    data.SetAttribute("Topic", "q", "IPC/Peer");
    ConfigMgr::Update(link.string() + "#Services/varoSvc", data);
    // Replacing the file under the link's own name would turn the link into a regular file and
    // leave real.xml with the old contents.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(Contents(file).find("Topic=\"q\""), std::string::npos);
}

TEST_F(CConfigDir, FailedUpdateLeavesFileAndDirectoryAsTheyWere)
{
    const std::string file = Write("cfg.xml", s_config);
    CNXXMLData data;
    ConfigMgr::Get(file, data);
    // A directory in the place of the target file makes the write fail even where permissions
    // allow it.
    fs::create_directory(m_dir / "taken.xml");
    const struct
    {
        std::string m_name;
        std::string m_named;
    } cases[] = {
        {(m_dir / "taken.xml").string(), "Is a directory"},
        {(m_dir / "no" / "such.xml").string(), "No such file or directory"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        try
        {
            ConfigMgr::Update(c.m_name, data);
            ADD_FAILURE() << "written";
        }
        catch (const CNXException& error)
        {
            EXPECT_NE(error.GetErrorMessage().find(c.m_named), std::string::npos) << error.GetErrorMessage();
            EXPECT_EQ(error.GetErrorCode(), VARO_ERR_CONFIG_IO);
        }
    }
    CNXXMLData empty;
    // An empty document is refused, so it cannot wipe out a good file; the contents are compared
    // next.
    EXPECT_THROW(ConfigMgr::Update(file, empty), CNXException);
    EXPECT_EQ(Contents(file), s_config);
    std::vector<std::string> entries = Entries();
    std::sort(entries.begin(), entries.end());
    // Neither failed write may leave a temporary file behind.
    EXPECT_EQ(entries, (std::vector<std::string>{"cfg.xml", "taken.xml"}));
}

// A reader never sees a partial file while a writer replaces it over and
// over with documents of very different sizes.
TEST_F(CConfigDir, ConcurrentGetNeverSeesAPartialFile)
{
    const std::string file = Write("cfg.xml", "<Services><varoSvc><IPC/></varoSvc></Services>");
    const std::string name = file + "#Services/varoSvc";
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<bool> failed{false};
    std::string failure; // written by the reader before `failed`, read after the join

    std::thread reader([&] {
        while (!done.load())
        {
            try
            {
                CNXXMLData data;
                ConfigMgr::Get(name, data);
                // Guards against a document that loads but lacks its content; the exception goes
                // to the handler below like one from Get.
                if (!data.HasChild("IPC"))
                    throw CNXException("reader", 0, "no IPC element");
                ++reads;
            }
            catch (const CNXException& error)
            {
                failure = error.ReportErrorMessage();
                failed = true;
                return;
            }
        }
    });

    CNXXMLData data;
    ConfigMgr::Get(name, data);
    const std::string padding(20000, 'x');
    for (int round = 0; round < 200 && !failed.load(); ++round)
    {
        data.SetAttribute("Round", std::to_string(round), "");
        // Odd rounds write 20000 characters and even rounds none, so a reader that met a file half
        // replaced would find it cut short or mixed.
        data.SetAttribute("Padding", round % 2 ? padding : std::string(), "IPC");
        ConfigMgr::Update(name, data);
    }
    // The writer can finish before the reader has had its turn. Waiting for 10 good reads keeps
    // the test from passing without having read, and the failed flag ends the wait if the reader
    // has given up.
    while (reads.load() < 10 && !failed.load())
        std::this_thread::yield();
    done = true;
    // The join has to come before failure is read, since it is a plain string written by the other
    // thread.
    reader.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(Entries(), std::vector<std::string>{"cfg.xml"});
}
} // namespace
