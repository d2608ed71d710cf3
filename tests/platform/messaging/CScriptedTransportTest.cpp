#include "CBusTestFixture.h"
#include "CScriptedTransport.h"

#include "KVException.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>

namespace
{
using EOp = CTransportScript::EOp;

enum class EKind
{
    Framework,
    ObjectException,
    Standard,
    Int
};

CTransportScript::Thrower ThrowerFor(EKind kind)
{
    switch (kind)
    {
    case EKind::Framework:
        return CTransportScript::Throwing(CNXException("scripted", 0x1234, "framework failure"));
    case EKind::ObjectException:
    {
        KVObjectException<CNXMessage> error(KVString("scripted"), 0x1004, KVString("object failure"));
        error.SetObject(CNXMessage("s", "d", "r", "carried"));
        return CTransportScript::Throwing(error);
    }
    case EKind::Standard:
        return CTransportScript::Throwing(std::runtime_error("standard failure"));
    case EKind::Int:
        break;
    }
    return CTransportScript::Throwing(42);
}

// Calls the client operation that reaches `op` on the transport.
void Invoke(CVARO& client, EOp op, const std::string& address)
{
    std::string full;
    CNXMessage message("s", address, "", "x");
    switch (op)
    {
    case EOp::SetProgInfo:
        return client.SetProgInfo("contact", "description");
    case EOp::Register:
        return client.Register(address, VARO_REG_SUBSCRIBED);
    case EOp::Unregister:
        return client.Unregister(address);
    case EOp::SendAsync:
        return client.SendAsync(message);
    case EOp::Publish:
        return client.Publish(message);
    case EOp::GetFullPeerName:
        return client.GetFullPeerName(address, full);
    case EOp::NameCompare:
        client.NameCompare(address, address);
        return;
    }
}

// Which kind of exception the call let out, checked for its contents.
std::string Caught(CVARO& client, EOp op, const std::string& address)
{
    try
    {
        Invoke(client, op, address);
        return "none";
    }
    catch (const KVObjectException<CNXMessage>& error)
    {
        EXPECT_EQ(error.object.Contents(), "carried");
        return "object";
    }
    catch (const CNXException& error)
    {
        EXPECT_EQ(error.GetErrorCode(), 0x1234u);
        return "framework";
    }
    catch (const std::exception& error)
    {
        EXPECT_STREQ(error.what(), "standard failure");
        return "standard";
    }
    catch (int value)
    {
        EXPECT_EQ(value, 42);
        return "int";
    }
}

class ScriptedFailureTest : public CBusTestFixture, public ::testing::WithParamInterface<std::tuple<EOp, EKind>>
{
};
} // namespace

TEST_P(ScriptedFailureTest, ScriptedCallThrowsThenTheNextSucceeds)
{
    const auto [op, kind] = GetParam();
    static const char* const s_expected[] = {"framework", "object", "standard", "int"};
    CScriptedTransportInstall install;
    CVARO client; // made by the registry, like a client inside a loaded module
    const std::string address = Fresh("scripted");
    install.Script().Fail(op, 1, ThrowerFor(kind));

    EXPECT_EQ(Caught(client, op, address), s_expected[static_cast<int>(kind)]);
    EXPECT_EQ(Caught(client, op, address), "none");
    EXPECT_EQ(install.Script().Calls(op).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(AllOperations, ScriptedFailureTest,
                         ::testing::Combine(::testing::Values(EOp::SetProgInfo, EOp::Register, EOp::Unregister,
                                                              EOp::SendAsync, EOp::Publish, EOp::GetFullPeerName,
                                                              EOp::NameCompare),
                                            ::testing::Values(EKind::Framework, EKind::ObjectException,
                                                              EKind::Standard, EKind::Int)));

class ScriptedTransportTest : public CBusTestFixture
{
};

TEST_F(ScriptedTransportTest, FailsTheFirstCallsThenPassesThroughAndRecords)
{
    CScriptedTransportInstall install;
    const std::string address = Fresh("retry");
    CVARO receiver;
    CVARO sender;
    install.Script().Fail(EOp::Register, 2, CTransportScript::Throwing(CNXException("bus", 9, "busy")));

    EXPECT_THROW(receiver.Register(address, VARO_REG_SHARED), CNXException);
    EXPECT_THROW(receiver.Register(address, VARO_REG_SHARED), CNXException);
    EXPECT_NO_THROW(receiver.Register(address, VARO_REG_SHARED));

    CNXMessage message("s", address, "", "hello");
    message.SetSendOption(3);
    sender.SendAsync(message);
    EXPECT_EQ(receiver.PendingArrivals(), 1u) << "the scripted transport still carries messages";

    const auto registers = install.Script().Calls(EOp::Register);
    ASSERT_EQ(registers.size(), 3u);
    EXPECT_EQ(registers[2].m_name, address);
    EXPECT_EQ(registers[2].m_option, VARO_REG_SHARED);
    const auto sends = install.Script().Calls(EOp::SendAsync);
    ASSERT_EQ(sends.size(), 1u);
    ASSERT_TRUE(sends[0].m_message.has_value());
    EXPECT_EQ(*sends[0].m_message, message);
}

TEST_F(ScriptedTransportTest, RefusedAddressesNeverReachTheTransport)
{
    CScriptedTransportInstall install;
    CVARO client;
    EXPECT_THROW(client.Register("bad address", VARO_REG_SUBSCRIBED), CNXException);
    EXPECT_THROW(client.SendAsync(Message("a.*", "x")), CNXException);
    // On NATS a reply address with a blank ends the connection.
    const CNXMessage badReply("s", "a.b", "reply with blank", "x");
    EXPECT_THROW(client.SendAsync(badReply), CNXException);
    EXPECT_THROW(client.Publish(badReply), CNXException);
    EXPECT_TRUE(install.Script().Calls(EOp::Register).empty());
    EXPECT_TRUE(install.Script().Calls(EOp::SendAsync).empty());
    EXPECT_TRUE(install.Script().Calls(EOp::Publish).empty());
}
