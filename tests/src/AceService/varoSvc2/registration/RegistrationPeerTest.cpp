/*
 * Checks what loading a peer subject does to the names around it: the name registered on the bus,
 * the topics in the configuration's IPC section, the subject lists of other dispatchers, and the
 * alias message that ties a partial name to its full one. A test prepares its surroundings, loads
 * a configuration with one subject, then compares bus calls, trace lines, endpoint records and the
 * file on disk. Listeners and dispatcher subjects must be in place before the load, because the
 * renaming happens during it. The last tests cover a configuration without IPC, a file that cannot
 * be replaced and a name lookup that fails.
 */
#include "RegistrationFixture.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <list>

namespace
{
class RegistrationPeerTest : public CRegistrationTest
{
protected:
    // "IPC" with one child per topic; a null topic gives a child without
    // the attribute.
    static std::string Ipc(const std::vector<const char*>& topics)
    {
        std::string xml = "<IPC>";
        for (const char* topic : topics)
            xml += topic == nullptr ? std::string("<Channel/>") : "<Channel Topic=\"" + std::string(topic) + "\"/>";
        return xml + "</IPC>";
    }

    // Counts overlapping matches too, because each search resumes one character after the previous
    // hit: "aa" occurs twice in "aaa". The tests pass whole attributes with their closing quote,
    // so a longer topic that merely starts with the same name is not counted.
    static std::size_t Count(const std::string& text, const std::string& fragment)
    {
        std::size_t count = 0;
        for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
            ++count;
        return count;
    }

    // Dispatchers/<name>/Subjects/<Subject value=..> as other components keep them.
    static void AddDispatcherSubjects(const std::string& dispatcher, const std::vector<std::string>& subjects)
    {
        SPIDataStoreIterator root = CGlobalStore::Get();
        // The parent node is made on the first call only, so a second dispatcher becomes a sibling
        // under the same "Dispatchers" node.
        if (root.Find("Dispatchers") == root.End())
            root.AddChild("Dispatchers", "");
        SPIDataStoreIterator node = root.Find("Dispatchers").AddChild(dispatcher, "");
        SPIDataStoreIterator list = node.AddChild("Subjects", "");
        for (const std::string& subject : subjects)
            list.AddChild("Subject", subject);
    }

    // Values come back in store order with duplicates kept, so comparing the vector checks
    // position and repetition as well as content.
    static std::vector<std::string> DispatcherSubjects(const std::string& dispatcher)
    {
        std::vector<std::string> values;
        SPIDataStoreIterator list = CGlobalStore::Get().Find("Dispatchers/" + dispatcher + "/Subjects");
        for (SPIDataStoreIterator subject = list.Begin(); subject != list.End(); subject++)
            values.push_back(subject.GetValue());
        return values;
    }

    // The full peer name the bus gave the service's registration.
    std::string FullName()
    {
        // Takes the last Register call, so after retries this is the name of the final attempt.
        // With no call at all it returns an empty string instead of calling back() on an empty
        // list.
        const auto calls = Script().Calls(Op::Register);
        return calls.empty() ? std::string() : calls.back().m_name;
    }
};
} // namespace

TEST_F(RegistrationPeerTest, PeerRegistersTheAddressUnchangedAndFillsOnlyEmptyTopics)
{
    const std::string address = CModuleHost::Fresh("peer.plain");
    ASSERT_EQ(Load(CModuleHost::Subject(address, "PEER"), Ipc({"", address.c_str(), nullptr})), 0);

    EXPECT_EQ(Names(Op::Register), std::vector<std::string> {address});
    EXPECT_TRUE(Script().Calls(Op::GetFullPeerName).empty());
    // The partial name of a plain peer is empty: only an empty topic matches it.
    const std::string file = ReadFile(m_host.ConfigPath());
    // Two matches are expected: the topic that held the address from the start and the empty one
    // that was filled with it. The third child has no Topic attribute and must stay that way,
    // whichever way the writer spaces the empty tag.
    EXPECT_EQ(Count(file, "Topic=\"" + address + "\""), 2u) << file;
    EXPECT_EQ(Count(file, "Topic=\"\""), 0u) << file;
    EXPECT_EQ(Count(file, "<Channel/>") + Count(file, "<Channel />"), 1u) << file;
    EXPECT_EQ(Lines("updating ConfigMgr with config containing fully qualified subjects", 6).size(), 1u);
    EXPECT_TRUE(Lines("Added alias <", 6).empty());
    EXPECT_EQ(Endpoints(), (std::vector<CEndpointRecord> {{address, "PEER", "VARO"}}));
}

TEST_F(RegistrationPeerTest, PartialPeerThatIsAlreadyFullMakesNoAlias)
{
    CTestComponent component;
    const std::string address = CModuleHost::Fresh("_PEER.site.client.same");
    // Listening on "ALIAS" is what gives the empty Received() below its meaning: an alias message
    // sent to this address would be recorded here.
    component.Listen(address, "ALIAS");
    AddDispatcherSubjects("Dispatcher1", {address});
    ASSERT_EQ(Load(CModuleHost::Subject(address, "PARTIAL_PEER"), Ipc({address.c_str()})), 0);

    EXPECT_EQ(Names(Op::Register), std::vector<std::string> {address});
    EXPECT_TRUE(component.Received().empty());
    EXPECT_TRUE(Lines("Added alias <", 6).empty());
    EXPECT_EQ(DispatcherSubjects("Dispatcher1"), std::vector<std::string> {address});
    // The rewrite still runs, and rewrites the topic with the same name.
    EXPECT_EQ(Lines("changing attribute: " + address + " to " + address, 6).size(), 1u);
    EXPECT_EQ(Lines("updating ConfigMgr with config containing fully qualified subjects", 6).size(), 1u);
    EXPECT_EQ(Endpoints(), (std::vector<CEndpointRecord> {{address, "PARTIAL_PEER", "VARO"}}));
}

TEST_F(RegistrationPeerTest, PartialPeerCompletedByTheBusGetsAnAlias)
{
    const std::string partial = CModuleHost::Fresh("peer.partial");
    CTestComponent component;
    component.Listen(partial, "ALIAS");
    component.Listen(partial, "INITIAL_DISPATCH_TYPE");
    component.Listen(partial, "REG_TEST_DISPATCHER");
    // The partial name is listed twice on purpose. Only its first occurrence in a dispatcher is
    // replaced, so {other.subject, partial, partial} becomes {other.subject, full, partial}.
    AddDispatcherSubjects("Dispatcher1", {"other.subject", partial, partial});
    AddDispatcherSubjects("Dispatcher2", {partial});
    // A dispatcher without a Subjects list must not disturb the walk over the others.
    CGlobalStore::Get().Find("Dispatchers").AddChild("WithoutSubjects", "");

    ASSERT_EQ(Load(CModuleHost::Subject(partial, "PARTIAL_PEER"), Ipc({partial.c_str(), "unrelated.topic"})), 0);
    const std::string full = FullName();
    // If both names were equal, the checks below could not tell a renamed entry from an untouched
    // one, so the test ends here in that case.
    ASSERT_NE(full, partial);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // full name begins with "_PEER.".
    EXPECT_EQ(full.rfind("_PEER.", 0), 0u) << full;

    for (const char* dispatcher : {"IPC_SEND_HANDLERS", "IPC_PUBLISH_HANDLERS"})
        for (const std::string& key : {full, partial})
            EXPECT_TRUE(HasOwnHandler(dispatcher, key)) << dispatcher << " " << key;

    // The alias message reached the "ALIAS" handler of the partial name.
    std::vector<CTestComponent::CReceived> aliases;
    // The component listens under three dispatchers and records everything in one list, so the
    // alias messages are picked out by their content before they are counted.
    for (const CTestComponent::CReceived& received : component.Received())
        if (received.m_message.GetContents().find("<Alias>") != std::string::npos)
            aliases.push_back(received);
    ASSERT_EQ(aliases.size(), 1u);
    EXPECT_EQ(aliases[0].m_message.GetDestinationAddress(), partial);
    EXPECT_EQ(aliases[0].m_message.GetContents(), "<Alias><Name>" + full + "</Name></Alias>");
    EXPECT_EQ(aliases[0].m_message.GetMessageAttribute("TRANSPORT_TYPE"), "VARO");

    // The full name reaches what is registered under the partial one.
    CNXMessage probe("", full, "", "probe");
    // Nothing was registered in this dispatcher under the full name by the test itself; the
    // handler was added under the partial one. A result of 0 and the recorded probe show that the
    // alias leads from one to the other.
    EXPECT_EQ(CTestComponent::Dispatch("REG_TEST_DISPATCHER", full, probe), 0);
    EXPECT_EQ(component.Received().back().m_message.GetContents(), "probe");

    // The component put the partial name into this dispatcher before the load, so its absence now
    // means that the load took the key out.
    NXSmartPtr<std::list<KVString>> inbound = MessageServices::GetNameMgr()->GetKeyMgr("INITIAL_DISPATCH_TYPE")->GetKeys();
    EXPECT_EQ(std::find(inbound->begin(), inbound->end(), partial), inbound->end());

    EXPECT_EQ(DispatcherSubjects("Dispatcher1"), (std::vector<std::string> {"other.subject", full, partial}));
    EXPECT_EQ(DispatcherSubjects("Dispatcher2"), std::vector<std::string> {full});
    EXPECT_EQ(Lines("Added alias <" + full + "> for address <" + partial + ">", 6).size(), 1u);
    EXPECT_EQ(Endpoints(), (std::vector<CEndpointRecord> {{full, "PARTIAL_PEER", "VARO"}}));

    const std::string file = ReadFile(m_host.ConfigPath());
    EXPECT_EQ(Count(file, "Topic=\"" + full + "\""), 1u) << file;
    // The closing quote is part of the fragment, so the partial name is found only where it is the
    // whole topic.
    EXPECT_EQ(Count(file, "Topic=\"" + partial + "\""), 0u) << file;
    EXPECT_EQ(Count(file, "Topic=\"unrelated.topic\""), 1u) << file;
}

TEST_F(RegistrationPeerTest, ConfigurationWithoutIpcIsLeftAlone)
{
    const std::string partial = CModuleHost::Fresh("peer.noipc");
    ASSERT_EQ(Load(CModuleHost::Subject(partial, "PARTIAL_PEER")), 0);
    // The expected text is built by the same helper as the loaded one, and the whole file is
    // compared: even a rewrite that changed only the formatting would fail.
    const std::string written = ConfigXml(CModuleHost::Subject(partial, "PARTIAL_PEER"));
    EXPECT_EQ(ReadFile(m_host.ConfigPath()), written);
    EXPECT_TRUE(Lines("updating ConfigMgr", 6).empty());
    EXPECT_TRUE(Lines("We caught an exception", 1).empty());
    EXPECT_EQ(Endpoints().size(), 1u);
}

TEST_F(RegistrationPeerTest, FailedConfigurationUpdateIsReportedAndRegistrationGoesOn)
{
    // A file name so long that no temporary file can be made beside it:
    // the file reads, but cannot be replaced.
    const std::string partial = CModuleHost::Fresh("peer.update");
    // With the usual NAME_MAX of 255 the name is 250 characters long. That is still a valid file
    // name, but it leaves room for a suffix of at most five characters.
    const std::string path = m_host.Directory() + "/" + std::string(NAME_MAX - 5, 'c');
    {
        // The inner block closes the stream, so the text is flushed to disk before the service
        // reads the file.
        std::ofstream file(path);
        file << ConfigXml(CModuleHost::Subject(partial, "PARTIAL_PEER"), Ipc({partial.c_str()}));
    }
    ASSERT_EQ(m_host.LoadWithArguments("-f " + path), 0);

    const std::vector<std::string> lines =
        Lines("We caught an exception while trying to update the ConfigMgr with a full peer name:", 1);
    ASSERT_EQ(lines.size(), 1u);
    // The line must be longer than its fixed beginning, which shows that the cause of the failure
    // was appended to it.
    EXPECT_GT(lines[0].size(), std::string("We caught an exception while trying to update the ConfigMgr with a full peer name:").size());
    const std::string full = FullName();
    EXPECT_TRUE(HasHandler("IPC_SEND_HANDLERS", full));
    EXPECT_TRUE(HasHandler("IPC_SEND_HANDLERS", partial));
    EXPECT_EQ(Lines("Added alias <" + full + ">", 6).size(), 1u);
    EXPECT_EQ(Endpoints(), (std::vector<CEndpointRecord> {{full, "PARTIAL_PEER", "VARO"}}));
    // The topic on disk keeps the partial name, while handlers, alias and endpoint record already
    // use the full one.
    EXPECT_NE(ReadFile(path).find("Topic=\"" + partial + "\""), std::string::npos);
}

TEST_F(RegistrationPeerTest, PeerNameFailureIsNotRetried)
{
    // Just one failure is planned, so a second attempt would not meet it. The single lookup, the
    // missing retry line and the result of -1 together show that the retries granted to a refused
    // Register do not cover this step.
    Script().Fail(Op::GetFullPeerName, 1, CTransportScript::Throwing(BusRefusal()));
    EXPECT_EQ(Load(CModuleHost::Subject(CModuleHost::Fresh("peer.unnamed"), "PARTIAL_PEER")), -1);
    EXPECT_EQ(Script().Calls(Op::GetFullPeerName).size(), 1u);
    EXPECT_TRUE(Script().Calls(Op::Register).empty());
    EXPECT_TRUE(Lines("CVARO::Register threw an exception", 2).empty());
    EXPECT_TRUE(Endpoints().empty());
}
