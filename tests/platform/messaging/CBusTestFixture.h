#ifndef TESTS_PLATFORM_MESSAGING_CBUSTESTFIXTURE_H
#define TESTS_PLATFORM_MESSAGING_CBUSTESTFIXTURE_H

#include "messaging/CVARO.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Every test shares the process's embedded bus: addresses are made unique
// per test so that no test sees another's traffic.
class CBusTestFixture : public ::testing::Test
{
protected:
    static std::string Fresh(const std::string& name)
    {
        static unsigned s_counter = 0;
        return "t" + std::to_string(++s_counter) + "." + name;
    }

    static CNXMessage Message(const std::string& destination, const std::string& contents,
                              const std::string& reply = std::string())
    {
        return CNXMessage("src", destination, reply, contents);
    }

    // Contents of every message waiting for the client, oldest first.
    static std::vector<std::string> Drain(CVARO& client)
    {
        std::vector<std::string> contents;
        CNXMessage message("", "", "", "");
        while (client.Receive(message, 0) == VARO_RECEIVE_OK)
            contents.push_back(message.Contents());
        return contents;
    }
};

#endif
