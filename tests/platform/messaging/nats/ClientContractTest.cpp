// What a client sees the same way on either bus: messages whole, who
// receives by registration option and pattern, UNIQUE and its exclusion of
// other options, repeated and unknown registrations, peer names and
// registrations, LOCAL sends, and NameCompare. Each case runs on the embedded
// bus and on a nats-server of its own.
#include "CNatsServer.h"
#include "CThreadState.h"
#include "support/EBus.h"

#include "CNXException.h"
#include "messaging/CVARO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Takes its argument by value so the caller's message keeps its own order. The elements compare as
// pairs, name before value, so two lists match whatever order the bus returned them in, while a
// lost or doubled attribute still shows.
CNXMessage::Attributes Sorted(CNXMessage::Attributes attributes)
{
    std::sort(attributes.begin(), attributes.end());
    return attributes;
}

class ClientContractTest : public ::testing::TestWithParam<EBus>
{
protected:
    ClientContractTest()
    {
        // On the embedded bus the pointer stays null, and Client() takes that null as its sign to
        // use the in-process address.
        if (GetParam() == EBus::Nats)
            m_server = std::make_unique<CNatsServer>();
    }

    std::unique_ptr<CVARO> Client() const
    {
        // All clients of one test get the same address, which is what lets them reach each other.
        // The caller owns the client, and destroying it closes it.
        return std::make_unique<CVARO>(m_server ? m_server->Url() : std::string("inproc:"));
    }

    // The embedded bus is shared by every test of the process.
    static std::string Fresh(const std::string& name)
    {
        // The counter is static, so it runs on across test cases: "k1.whole", then "k2.back", and
        // so on. It is a plain unsigned without a lock, so call this from the test's thread.
        static unsigned s_counter = 0;
        return "k" + std::to_string(++s_counter) + "." + name;
    }

    // The next arrival, waiting up to 5 s; a message with no destination
    // when none came.
    static CNXMessage Next(CVARO& client)
    {
        // Receive itself waits up to 100 ms, so the polling adds no pause of its own (0 ms)
        // between attempts.
        CNXMessage message("", "", "", "");
        if (WaitUntil([&] { return client.Receive(message, 100) == VARO_RECEIVE_OK; }, std::chrono::seconds(5),
                      std::chrono::milliseconds(0)))
            return message;
        // A new empty message, not whatever the last failed Receive left in `message`. Callers
        // that compare contents then fail on "" instead of hanging.
        return CNXMessage("", "", "", "");
    }

    // Sends a marker to `markerAddress` and returns the contents each of
    // `receivers` received before it. One sender's messages reach one
    // registration of a client in their order on either bus (across
    // registrations NATS keeps no order), so a marker sent to the address
    // of the traffic comes after all of it.
    static std::vector<std::vector<std::string>> UntilMarker(CVARO& sender, const std::string& markerAddress,
                                                             const std::vector<CVARO*>& receivers)
    {
        // One marker is sent, and each receiver must get its own copy of it. This does not work
        // where registrants share messages, since the receivers passed over would wait in vain.
        sender.SendAsync(CNXMessage("", markerAddress, "", "marker"));
        std::vector<std::vector<std::string>> contents;
        for (CVARO* receiver : receivers)
        {
            // The entry is added before anything is received, so result[i] belongs to receivers[i]
            // even when that receiver got nothing but the marker.
            contents.emplace_back();
            for (;;)
            {
                const CNXMessage message = Next(*receiver);
                // An empty destination is how Next() reports its 5 s timeout. Without this exit
                // the loop would go on for ever. The failure is not fatal: what came so far is
                // kept and the next receiver is still read.
                if (message.Destination().empty())
                {
                    ADD_FAILURE() << "the marker did not arrive";
                    break;
                }
                // The marker is left out of the result, so traffic must not use the contents
                // "marker" itself.
                if (message.Contents() == "marker")
                    break;
                contents.back().push_back(message.Contents());
            }
        }
        return contents;
    }

    // Takes arrivals from `receivers` until `total` came, or 5 s passed.
    static std::vector<std::vector<std::string>> Collect(const std::vector<CVARO*>& receivers, std::size_t total)
    {
        // Sized up front, so that a receiver which gets nothing still has an empty entry at its
        // index.
        std::vector<std::vector<std::string>> contents(receivers.size());
        std::size_t taken = 0;
        CNXMessage message("", "", "", "");
        WaitUntil(
            [&] {
                // With a total of 0 this returns before any message is taken.
                if (taken >= total)
                    return true;
                // A pass runs over all the receivers even when the total is reached midway. With
                // 29 of 30 taken, it can still record up to three more, which lets a surplus copy
                // show in the caller's count. The 1 ms wait keeps an idle receiver from holding up
                // the others.
                for (std::size_t i = 0; i < receivers.size(); ++i)
                    if (receivers[i]->Receive(message, 1) == VARO_RECEIVE_OK)
                    {
                        contents[i].push_back(message.Contents());
                        ++taken;
                    }
                return taken >= total;
            },
            std::chrono::seconds(5), std::chrono::milliseconds(0));
        return contents;
    }

    // Null on the embedded bus. Clients are locals of the test body and so are destroyed before
    // this member: the server outlives them.
    std::unique_ptr<CNatsServer> m_server;
};
} // namespace

// A TEST_P body runs only for the parameters its suite is instantiated with; without this line
// none of the tests below would run.
VARO_ON_EVERY_BUS(ClientContractTest);

// One receiver listens on a pattern while each case goes to an address of its own. Every message
// is awaited before the next is sent, so a mismatch belongs to the case named in the trace.
TEST_P(ClientContractTest, MessagesCrossTheBusWhole)
{
    struct CCase
    {
        const char* m_label;
        std::string m_contents;
        CNXMessage::Attributes m_attributes;
    };
    // The binary case passes its length, 7, because the string holds a NUL after the "a"; built
    // from the bare literal it would end there. The other cases range from no bytes at all to 1 <<
    // 20 = 1048576 of them.
    const std::vector<CCase> cases = {
        {"empty contents, no attributes", "", {}},
        {"binary contents", std::string("a\0b\r\n\xff\x01", 7), {{"k", "v"}}},
        {"one MiB", std::string(1 << 20, 'x'), {{"TRANSPORT_TYPE", "VARO"}}},
        {"attributes a header cannot carry as they are",
         "c",
         {{"line", "one\r\ntwo"},
          {"blank", " edge "},
          {"empty", ""},
          {"key:colon", "v"},
          {"Varo-Source", "not the source"},
          {"Varo-Enc-x", "y"},
          {"utf8", "gr\xc3\xbc\xc3\x9f"}}},
        // The NATS library's header table takes one of two such keys for the
        // other when their hashes meet, as these do.
        {"keys one of which begins another",
         "c",
         {{"K", "x"}, {"Key", "y"}, {"Keee", "z"}, {"Keeeee", "w"}, {"V", "v"}, {"", "e"}, {"o1", "f"}}},
    };
    const std::string root = Fresh("whole");
    auto receiver = Client();
    auto sender = Client();
    // Full peer names are built from the client name, so two clients with one name would share
    // their peer addresses.
    EXPECT_NE(receiver->GetClientName(), sender->GetClientName());
    receiver->Register(root + ".>", VARO_REG_SUBSCRIBED);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        // The pointer difference is the index of the case, giving root.0, root.1 and so on. It
        // needs `c` to be a reference into the vector; a copy would have an unrelated address.
        CNXMessage sent("src.addr", root + "." + std::to_string(&c - cases.data()), "reply.addr", c.m_contents);
        for (const auto& attribute : c.m_attributes)
            sent.SetMessageAttribute(attribute.first, attribute.second);
        sender->SendAsync(sent);
        const CNXMessage got = Next(*receiver);
        // Must stay "src.addr" even in the case that carries an attribute called "Varo-Source"
        // with other text, and that attribute must still come back among the attributes.
        EXPECT_EQ(got.Source(), sent.Source());
        EXPECT_EQ(got.Destination(), sent.Destination());
        EXPECT_EQ(got.Reply(), sent.Reply());
        EXPECT_EQ(got.Contents(), sent.Contents());
        EXPECT_EQ(Sorted(got.GetMessageAttributes()), Sorted(sent.GetMessageAttributes()));
    }

    // A reply reaches the sender at the reply address it gave.
    const std::string back = Fresh("back");
    // Registered before the ping goes out, so that the answer finds a registrant.
    sender->Register(back, VARO_REG_SUBSCRIBED);
    sender->SendAsync(CNXMessage("", root + ".ping", back, "ping"));
    const CNXMessage ping = Next(*receiver);
    // Fatal, because the next step sends to the reply address of this message, which would be
    // empty had nothing arrived.
    ASSERT_EQ(ping.Contents(), "ping");
    receiver->SendAsync(CNXMessage("", ping.Reply(), "", "pong"));
    EXPECT_EQ(Next(*sender).Contents(), "pong");
}

TEST_P(ClientContractTest, TheRegistrationOptionSelectsWhoReceives)
{
    struct CCase
    {
        const char* m_label;
        unsigned long m_option;
        bool m_publish;
        bool m_each; // every registrant receives every message; else one receives each
    };
    const CCase cases[] = {
        {"SUBSCRIBED, sent", VARO_REG_SUBSCRIBED, false, true},
        {"SUBSCRIBED, published", VARO_REG_SUBSCRIBED, true, true},
        {"LOCAL, sent", VARO_REG_LOCAL, false, true},
        {"SHARED, sent", VARO_REG_SHARED, false, false},
        {"SHARED, published", VARO_REG_SHARED, true, false},
    };
    // Enough that each of three SHARED registrants should get something. If receivers are picked
    // at random, a given one misses all 30 with a chance of (2/3)^30, about 5 in a million.
    constexpr int s_sent = 30;
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        const std::string address = Fresh("opt");
        std::vector<std::unique_ptr<CVARO>> receivers;
        std::vector<CVARO*> each;
        for (int i = 0; i < 3; ++i)
        {
            // `receivers` owns the clients; `each` holds plain pointers to the same ones for the
            // helpers, and is valid as long as `receivers` is.
            receivers.push_back(Client());
            receivers.back()->Register(address, c.m_option);
            each.push_back(receivers.back().get());
        }
        // Traffic starts after all three registrations are made, since a message sent earlier
        // could miss a later registrant.
        auto sender = Client();
        for (int n = 0; n < s_sent; ++n)
        {
            const CNXMessage message("", address, "", std::to_string(n));
            c.m_publish ? sender->Publish(message) : sender->SendAsync(message);
        }
        // A marker reaches one SHARED registrant only: there the count is
        // what arrives in time.
        const auto received = c.m_each ? UntilMarker(*sender, address, each) : Collect(each, s_sent);
        std::size_t total = 0;
        for (const auto& contents : received)
        {
            total += contents.size();
            // For SHARED the split among the three is left open and just a share above zero is
            // asked for; the sum below checks that nothing was lost or doubled.
            if (c.m_each)
                EXPECT_EQ(contents.size(), static_cast<std::size_t>(s_sent));
            else
                EXPECT_GT(contents.size(), 0U) << "a SHARED registrant was passed over";
        }
        // With 30 sent, the sum is 3 * 30 = 90 where each registrant gets every message, and 30
        // where they share them.
        EXPECT_EQ(total, static_cast<std::size_t>(c.m_each ? 3 * s_sent : s_sent));
    }
}

TEST_P(ClientContractTest, WildcardRegistrationsSelectByPatternAndDeliverOnce)
{
    const std::string root = Fresh("w");
    auto star = Client();
    auto tail = Client();
    auto both = Client();
    // "*" stands for exactly one token and ">" for one or more. The client `both` holds two
    // registrations with different options that match root.x, and must still get a single copy.
    star->Register(root + ".*", VARO_REG_SUBSCRIBED);
    tail->Register(root + ".>", VARO_REG_SUBSCRIBED);
    both->Register(root + ".*", VARO_REG_SHARED);
    both->Register(root + ".x", VARO_REG_SUBSCRIBED);

    auto sender = Client();
    sender->SendAsync(CNXMessage("", root + ".x", "", "one token"));
    // Two tokens below the root: ".>" takes it, ".*" and ".x" do not.
    sender->SendAsync(CNXMessage("", root + ".x.y", "", "two tokens"));
    // The root itself matches none of the registrations, because ">" needs at least one token in
    // its place.
    sender->SendAsync(CNXMessage("", root, "", "no token"));
    // The marker takes the way of the first message to every client.
    const auto received = UntilMarker(*sender, root + ".x", {star.get(), tail.get(), both.get()});
    EXPECT_EQ(received[0], (std::vector<std::string> {"one token"}));
    EXPECT_EQ(received[1], (std::vector<std::string> {"one token", "two tokens"}));
    EXPECT_EQ(received[2], (std::vector<std::string> {"one token"})) << "one copy per client";
}

TEST_P(ClientContractTest, UniqueIsRefusedWhileHeldAndFreeAfterUnregisterOrClose)
{
    const std::string address = Fresh("unique");
    // Expects the error code and the quoted address in the text. An exception of another type is
    // not caught here and fails the test.
    auto expectRefused = [&address](CVARO& client) {
        try
        {
            client.Register(address, VARO_REG_UNIQUE);
            ADD_FAILURE() << "a second UNIQUE registration was accepted";
        }
        catch (const CNXException& error)
        {
            EXPECT_EQ(error.GetErrorCode(), VARO_ERR_UNIQUE);
            EXPECT_NE(std::string(error.what()).find("\"" + address + "\""), std::string::npos) << error.what();
        }
    };
    auto holder = Client();
    auto other = Client();
    holder->Register(address, VARO_REG_UNIQUE);
    // The refusal is aimed at other clients: the holder may repeat its own registration.
    EXPECT_NO_THROW(holder->Register(address, VARO_REG_UNIQUE)) << "the holder again";
    expectRefused(*other);

    holder->Unregister(address);
    // There is no retry, so the address has to be free as soon as Unregister returns; a refusal
    // here would throw and end the test.
    other->Register(address, VARO_REG_UNIQUE);
    expectRefused(*holder);

    other.reset(); // a closed client frees what it held
    // This client was refused a moment ago. The message below shows that it now really receives,
    // not just that the call was accepted.
    holder->Register(address, VARO_REG_UNIQUE);
    auto sender = Client();
    sender->SendAsync(CNXMessage("", address, "", "x"));
    EXPECT_EQ(Next(*holder).Contents(), "x");
}

TEST_P(ClientContractTest, RegisteringTwiceIsOneRegistrationAndUnregisterOfUnknownNamesIsHarmless)
{
    const std::string address = Fresh("twice");
    const std::string other = Fresh("other");
    auto client = Client();
    auto sender = Client();
    // Stays registered to the end, so that the last step can tell one removed registration from a
    // client that receives nothing at all.
    client->Register(other, VARO_REG_SUBSCRIBED);
    client->Register(address, VARO_REG_SUBSCRIBED);
    client->Register(address, VARO_REG_SUBSCRIBED);
    sender->SendAsync(CNXMessage("", address, "", "x"));
    // A second registration that counted would show as {"x", "x"}.
    EXPECT_EQ(UntilMarker(*sender, address, {client.get()})[0], (std::vector<std::string> {"x"}));

    // Three kinds of unknown name: empty, well formed but not registered, and malformed because of
    // its blank.
    EXPECT_NO_THROW(client->Unregister(""));
    EXPECT_NO_THROW(client->Unregister(Fresh("never")));
    EXPECT_NO_THROW(client->Unregister("bad address"));
    sender->SendAsync(CNXMessage("", address, "", "y"));
    EXPECT_EQ(UntilMarker(*sender, address, {client.get()})[0], (std::vector<std::string> {"y"}))
        << "unregistering other names changed nothing";

    client->Unregister(address);
    // Sent ahead of the message to the address still held. A "z" that got through is looked for
    // twice: as the first arrival, and among the pending ones.
    sender->SendAsync(CNXMessage("", address, "", "z"));
    sender->SendAsync(CNXMessage("", other, "", "still registered"));
    EXPECT_EQ(Next(*client).Contents(), "still registered");
    EXPECT_EQ(client->PendingArrivals(), 0U);
}

TEST_P(ClientContractTest, PeerNamesAreFullDeterministicAndUniquePerClient)
{
    CScopedEnv site("SITE_NAME", "siteA");
    auto a = Client();
    auto b = Client();
    std::string first, again, other, kept;
    a->GetFullPeerName("svc", first);
    a->GetFullPeerName("svc", again);
    b->GetFullPeerName("svc", other);
    // The name given is already complete and belongs to client b. It must come back unchanged,
    // without a's prefix put before it.
    a->GetFullPeerName(other, kept);
    EXPECT_EQ(first, "_PEER.siteA." + a->GetClientName() + ".svc");
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_EQ(kept, other) << "a full name stays as it is";
    std::string inPlace = "svc";
    // Input and output are the same string, so the name has to be read before the result is
    // written over it.
    a->GetFullPeerName(inPlace, inPlace); // one object for both
    EXPECT_EQ(inPlace, first);
    {
        CScopedEnv emptySite("SITE_NAME", "");
        // Client a was created under "siteA", yet the new value shows in the result: the site is
        // looked up at the call, not kept from construction.
        a->GetFullPeerName("svc", again);
        EXPECT_EQ(again, "_PEER.local." + a->GetClientName() + ".svc") << "an empty site is the local one";
    }

    a->Register(first, VARO_REG_PEER);
    b->SendAsync(CNXMessage("", first, "", "to the peer"));
    EXPECT_EQ(Next(*a).Contents(), "to the peer");
}

TEST_P(ClientContractTest, NameCompareMatchesAddressesAfterPeerCompletion)
{
    CScopedEnv site("SITE_NAME", "s1");
    auto client = Client();
    // The prefix that completes a short name for this client, so "svc" stands for self + "svc".
    const std::string self = "_PEER.s1." + client->GetClientName() + ".";
    struct CCase
    {
        std::string m_first;
        std::string m_second;
        bool m_match;
    };
    // A pattern may stand on either side, and case counts. A short name equals this client's own
    // full name but not the same name of another client; "svc.*" is completed first and then
    // matches self + "svc.x".
    const std::vector<CCase> cases = {
        {"a.b", "a.b", true},
        {"a.b", "a.c", false},
        {"a.*", "a.b", true},
        {"a.*", "a.b.c", false},
        {"a.>", "a.b.c", true},
        {"a.>", "a", false},
        {">", "x.y", true},
        {"*.b", "a.b", true},
        {"a.b", "a.*", true},
        {"A.b", "a.b", false},
        {"svc", self + "svc", true},
        {self + "svc", "svc", true},
        {"svc.*", self + "svc.x", true},
        {"svc", "_PEER.s1.other.svc", false},
        {self + "svc", "_PEER.s1.other.svc", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client->NameCompare(c.m_first, c.m_second), c.m_match) << c.m_first << " vs " << c.m_second;
}

namespace
{
// The error code of what `action` throws; 0 when it throws nothing.
template <typename Action>
unsigned long CodeOf(Action action, std::string& text)
{
    // `text` is written only when a CNXException is caught; otherwise it keeps what an earlier
    // call left. Exceptions of other types pass through to the test.
    try
    {
        action();
    }
    catch (const CNXException& error)
    {
        text = error.what();
        return error.GetErrorCode();
    }
    return 0;
}
} // namespace

TEST_P(ClientContractTest, AnotherOptionForAnAddressTheClientHoldsIsRefusedAndTheSameChangesNothing)
{
    struct CCase
    {
        unsigned long m_held;
        unsigned long m_again;
    };
    // Each pair differs in its option, even UNIQUE against UNIQUE_STANDBY, and SUBSCRIBED is tried
    // with LOCAL in both orders.
    const CCase cases[] = {
        {VARO_REG_SUBSCRIBED, VARO_REG_SHARED},       {VARO_REG_SHARED, VARO_REG_SUBSCRIBED},
        {VARO_REG_SUBSCRIBED, VARO_REG_UNIQUE},       {VARO_REG_UNIQUE, VARO_REG_SUBSCRIBED},
        {VARO_REG_UNIQUE, VARO_REG_UNIQUE_STANDBY},   {VARO_REG_LOCAL, VARO_REG_SUBSCRIBED},
        {VARO_REG_SUBSCRIBED, VARO_REG_LOCAL},
    };
    auto sender = Client();
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.m_held) + " then " + std::to_string(c.m_again));
        const std::string address = Fresh("again");
        auto client = Client();
        client->Register(address, c.m_held);
        std::string text;
        EXPECT_EQ(CodeOf([&] { client->Register(address, c.m_again); }, text), VARO_ERR_OPTION) << text;
        // The text must name the address in quotes and both options as numbers. The blank before
        // each number keeps digits inside an address such as "k12.again" from passing for an
        // option.
        for (const std::string& part :
             {"\"" + address + "\"", " " + std::to_string(c.m_held), " " + std::to_string(c.m_again)})
            EXPECT_NE(text.find(part), std::string::npos) << "the error does not name " << part << ": " << text;
        // RegisterAll reports a refusal in the m_error of the request instead of throwing, so the
        // batch path needs a check of its own. The field starts out null.
        std::vector<CRegistrationRequest> batch {{address, c.m_again, nullptr}};
        client->RegisterAll(batch);
        EXPECT_TRUE(batch.front().m_error) << "a batch took the other option";

        EXPECT_NO_THROW(client->Register(address, c.m_held)) << "the same option again";
        // The registration kept its option: a SHARED one would have kept a
        // second registrant of a SUBSCRIBED address from receiving.
        auto second = Client();
        // Only SUBSCRIBED gets a second registrant: a UNIQUE address would refuse it, and a SHARED
        // one would hand the message to just one of the two.
        if (c.m_held == VARO_REG_SUBSCRIBED)
            second->Register(address, c.m_held);
        sender->SendAsync(CNXMessage("", address, "", "x"));
        EXPECT_EQ(Next(*client).Contents(), "x");
        EXPECT_EQ(client->PendingArrivals(), 0U);
        if (c.m_held == VARO_REG_SUBSCRIBED)
        {
            EXPECT_EQ(Next(*second).Contents(), "x") << "the first registration became SHARED";
        }
    }
}

// UNIQUE is exclusive among the clients of the system: neither comes before
// the other, with any option, and the address is free once the other goes.
TEST_P(ClientContractTest, UniqueAndAnotherClientsRegistrationOfTheAddressExcludeEachOther)
{
    struct CCase
    {
        const char* m_label;
        unsigned long m_option;
    };
    const CCase cases[] = {
        {"SUBSCRIBED", VARO_REG_SUBSCRIBED},
        {"SHARED", VARO_REG_SHARED},
        {"LOCAL", VARO_REG_LOCAL},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        // `text` is a reference to the string that CodeOf fills during the same call. It therefore
        // shows the new error whichever argument is evaluated first; passed by value, it could be
        // the old one.
        const auto refused = [](unsigned long code, const std::string& text, const std::string& address) {
            EXPECT_EQ(code, VARO_ERR_UNIQUE) << text;
            EXPECT_NE(text.find("\"" + address + "\""), std::string::npos) << text;
        };
        std::string text;
        {
            const std::string address = Fresh("excl.held");
            auto holder = Client();
            auto other = Client();
            // First order: the UNIQUE holder is there before the other client comes.
            holder->Register(address, VARO_REG_UNIQUE);
            refused(CodeOf([&] { other->Register(address, c.m_option); }, text), text, address);
            std::vector<CRegistrationRequest> batch {{address, c.m_option, nullptr}};
            other->RegisterAll(batch);
            EXPECT_TRUE(batch.front().m_error) << "a batch took the held address";
            holder->Unregister(address);
            EXPECT_NO_THROW(other->Register(address, c.m_option)) << "the address is free once the holder went";
        }
        {
            // Second order: the ordinary registration comes first and the UNIQUE claim after it,
            // on a new address so that nothing of the block above plays a part.
            const std::string address = Fresh("excl.first");
            auto first = Client();
            auto claimant = Client();
            first->Register(address, c.m_option);
            for (const unsigned long option : {VARO_REG_UNIQUE, VARO_REG_UNIQUE_STANDBY})
            {
                SCOPED_TRACE(option);
                refused(CodeOf([&] { claimant->Register(address, option); }, text), text, address);
                std::vector<CRegistrationRequest> batch {{address, option, nullptr}};
                claimant->RegisterAll(batch);
                EXPECT_TRUE(batch.front().m_error) << "a batch claimed the address";
            }
            // Closes the client without unregistering first, so the close alone has to release the
            // address.
            first.reset();
            // The claimant was refused four times above, with two options, singly and in a batch.
            // None of those attempts may have left anything that gets in the way now.
            EXPECT_NO_THROW(claimant->Register(address, VARO_REG_UNIQUE)) << "the address is free once its client closed";
        }
    }
}

TEST_P(ClientContractTest, APeerRegistrationOfAShortNameServesTheFullPeerName)
{
    auto client = Client();
    auto sender = Client();
    const std::string name = Fresh("peer");
    std::string full;
    client->GetFullPeerName(name, full);
    client->Register(name, VARO_REG_PEER);
    client->Register(name, VARO_REG_PEER); // the same again
    // A send does not complete a short name, so this one goes to the plain address, where nobody
    // is registered. It is sent first, so that a wrong delivery would come ahead of the right one.
    sender->SendAsync(CNXMessage("", name, "", "to the short name"));
    sender->SendAsync(CNXMessage("", full, "", "to the full name"));
    EXPECT_EQ(Next(*client).Contents(), "to the full name");
    // Covers both a stray message to the short name and a second copy caused by registering twice.
    EXPECT_EQ(client->PendingArrivals(), 0U);
    for (const auto& drops : client->GetDropCounts())
        EXPECT_EQ(drops.m_address, name) << "the registration is listed under its name as given";

    client->Unregister(name);
    auto other = Client();
    // Another client takes over the full name, so its arrival proves that "after" was delivered
    // and the empty queue of the first client means something.
    other->Register(full, VARO_REG_SUBSCRIBED);
    sender->SendAsync(CNXMessage("", full, "", "after"));
    EXPECT_EQ(Next(*other).Contents(), "after");
    EXPECT_EQ(client->PendingArrivals(), 0U) << "unregistering the short name left the full one";
}

// A send to an address that a client of the sending process holds LOCAL
// stays in the process: the other registrants of the address miss it.
TEST_P(ClientContractTest, ASendToAnAddressHeldLocalReachesTheLocalRegistrantsOnly)
{
    struct CCase
    {
        const char* m_label;
        std::string m_local; // registered LOCAL, below the root
        std::string m_sent;
    };
    // In the second case root.> is held LOCAL and the message goes to root.x.y: a LOCAL pattern
    // has to keep a send in the process just as an exact address does.
    const CCase cases[] = {
        {"the address", "x", "x"},
        {"a pattern", ">", "x.y"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.m_label);
        const std::string root = Fresh("local");
        auto local = Client();
        auto subscribed = Client();
        auto sender = Client();
        local->Register(root + "." + c.m_local, VARO_REG_LOCAL);
        subscribed->Register(root + "." + c.m_sent, VARO_REG_SUBSCRIBED);
        // Sent once with SendAsync and once with Publish, as both have to stay in the process. The
        // two arrivals on `local` account for one each.
        sender->SendAsync(CNXMessage("", root + "." + c.m_sent, "", "local"));
        sender->Publish(CNXMessage("", root + "." + c.m_sent, "", "local"));
        EXPECT_EQ(Next(*local).Contents(), "local");
        EXPECT_EQ(Next(*local).Contents(), "local");
        // Once nobody holds it LOCAL, a send goes on the bus: had the first
        // two gone there too, they would arrive before it.
        local->Unregister(root + "." + c.m_local);
        // The sender and the address are the same as before, so a message that had reached this
        // registration earlier would come out ahead of the marker.
        sender->SendAsync(CNXMessage("", root + "." + c.m_sent, "", "marker"));
        EXPECT_EQ(Next(*subscribed).Contents(), "marker") << "a send to a LOCAL address reached the bus";
    }
}
