#include "CBusTestFixture.h"

#include "messaging/ITransport.h"
#include "messaging/inproc/CInprocTransport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace
{
// Restores VARO_BUS_URL and the transport override after each test.
class ClientCreationTest : public CBusTestFixture
{
protected:
    void SetUp() override
    {
        const char* url = std::getenv("VARO_BUS_URL");
        m_hadUrl = url != nullptr;
        m_url = url ? url : "";
    }
    void TearDown() override
    {
        if (m_hadUrl)
            ::setenv("VARO_BUS_URL", m_url.c_str(), 1);
        else
            ::unsetenv("VARO_BUS_URL");
        CTransportRegistry::SetOverride(TransportFactory());
    }

    // The CVAROError that creating a client for `url` raises.
    static CVAROError CreationError(const std::string& url)
    {
        try
        {
            CVARO client(url);
        }
        catch (const CVAROError& error)
        {
            return error;
        }
        ADD_FAILURE() << "a client was created for " << url;
        return CVAROError("", 0, "");
    }

private:
    bool m_hadUrl = false;
    std::string m_url;
};
} // namespace

TEST_F(ClientCreationTest, DefaultClientUsesTheBusUrlSettingOrTheEmbeddedBus)
{
    const std::string address = Fresh("env");
    ::unsetenv("VARO_BUS_URL");
    CVARO unset;
    unset.Register(address, VARO_REG_SUBSCRIBED);
    ::setenv("VARO_BUS_URL", "", 1);
    CVARO empty;
    ::setenv("VARO_BUS_URL", "inproc:", 1);
    CVARO named;
    empty.SendAsync(Message(address, "1"));
    named.SendAsync(Message(address, "2"));
    EXPECT_EQ(unset.PendingArrivals(), 2u) << "all three share the embedded bus";

    ::setenv("VARO_BUS_URL", "nosuchbus://host:1", 1);
    EXPECT_THROW(CVARO(), CVAROError);
}

TEST_F(ClientCreationTest, UnusableUrlsAreRefusedWithoutShowingCredentials)
{
    struct
    {
        const char* m_url;
        const char* m_shown;
        unsigned long m_code;
    } const cases[] = {
        {"nosuchbus://user:secret@host:1", "\"nosuchbus://host:1\"", VARO_ERR_BUS_URL},
        {"no scheme at all", "\"no scheme at all\"", VARO_ERR_BUS_URL},
        {"inproc://user:secret@elsewhere", "\"inproc://elsewhere\"", VARO_ERR_BUS_URL},
    };
    for (const auto& row : cases)
    {
        const CVAROError error = CreationError(row.m_url);
        EXPECT_EQ(error.GetErrorCode(), row.m_code) << row.m_url;
        EXPECT_NE(error.ReportErrorMessage().find(row.m_shown), std::string::npos) << error.ReportErrorMessage();
        EXPECT_EQ(error.ReportErrorMessage().find("secret"), std::string::npos) << error.ReportErrorMessage();
    }
}

TEST_F(ClientCreationTest, FailingTransportBecomesAClientErrorWithoutItsSecrets)
{
    CTransportRegistry::SetOverride([](const std::string& url, IArrivalSink&) -> std::unique_ptr<ITransport> {
        if (url.find("std") != std::string::npos)
            throw std::runtime_error("connect to " + url + " failed");
        if (url.find("null") != std::string::npos)
            return nullptr;
        throw CNXException("transport", 77, "connect to " + url + " refused");
    });
    CVAROError error = CreationError("nats://u:pw@cnx:4222");
    EXPECT_EQ(error.GetErrorCode(), 77u);
    EXPECT_EQ(std::string(error.what()), "cannot open the bus at \"nats://cnx:4222\": connect to nats://cnx:4222 refused");

    error = CreationError("nats://u:pw@std:4222");
    EXPECT_EQ(error.GetErrorCode(), VARO_ERR_TRANSPORT);
    EXPECT_EQ(std::string(error.what()).find("pw"), std::string::npos) << error.what();

    error = CreationError("nats://null:4222");
    EXPECT_EQ(error.GetErrorCode(), VARO_ERR_TRANSPORT);
}

TEST_F(ClientCreationTest, AddedSchemesAreFoundWhateverTheirCase)
{
    CTransportRegistry::AddScheme("TestBus", [](const std::string&, IArrivalSink& sink) {
        return std::make_unique<CInprocTransport>(sink);
    });
    const std::string address = Fresh("scheme");
    CVARO viaScheme("testbus:");
    CVARO viaUpper("TESTBUS:anything");
    viaScheme.Register(address, VARO_REG_SUBSCRIBED);
    viaUpper.SendAsync(Message(address, "x"));
    EXPECT_EQ(viaScheme.PendingArrivals(), 1u);
}

TEST(ShowableUrl, DropsUserInfoAndQueriesInEveryPart)
{
    struct
    {
        const char* m_url;
        const char* m_shown;
    } const cases[] = {
        {"inproc:", "inproc:"},
        {"nats://h:4222", "nats://h:4222"},
        {"nats://u:p@h:4222", "nats://h:4222"},
        {"nats://token@h1:1,nats://u:p@h2:2", "nats://h1:1,nats://h2:2"},
        {"nats://h:4222?token=abc", "nats://h:4222"},
        {"nats://u:p@h:4222/path?x=1", "nats://h:4222/path"},
        {"nats://h/path@x", "nats://h/path@x"},
        {"u:p@h:1", "h:1"},
        {"", ""},
    };
    for (const auto& row : cases)
        EXPECT_EQ(CTransportRegistry::ShowableUrl(row.m_url), row.m_shown) << row.m_url;
}
