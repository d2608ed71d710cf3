// The systemd unit and the settings file it reads (packaging/varo-host.default):
// the keys that make the host's readiness, watchdog and stop work under
// systemd, and limits that must agree with the host's own.
// (scripts/check-install runs systemd-analyze verify on the installed unit.)
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace
{
std::string Read(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// key -> value of one section; a key given twice keeps its last value, as
// systemd does for these.
std::map<std::string, std::string> Section(const std::string& unit, const std::string& name)
{
    std::map<std::string, std::string> keys;
    std::istringstream in(unit);
    std::string line;
    bool inside = false;
    while (std::getline(in, line))
    {
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[')
        {
            inside = line == "[" + name + "]";
            continue;
        }
        const std::size_t eq = line.find('=');
        if (inside && eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// NAME of a NAME=value line, or "" for any other line.
std::string SettingName(const std::string& line)
{
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || !(line[0] >= 'A' && line[0] <= 'Z'))
        return "";
    for (std::size_t i = 0; i < eq; ++i)
        if (!((line[i] >= 'A' && line[i] <= 'Z') || (line[i] >= '0' && line[i] <= '9') || line[i] == '_'))
            return "";
    return line.substr(0, eq);
}

// The settings an environment file gives, and the examples it gives as
// commented-out settings (#NAME=value).
std::map<std::string, std::string> Settings(const std::string& environment)
{
    std::map<std::string, std::string> settings;
    std::istringstream in(environment);
    std::string line;
    while (std::getline(in, line))
    {
        if (!line.empty() && line[0] == '#')
            line.erase(0, 1);
        const std::string name = SettingName(line);
        if (!name.empty())
            settings[name] = line.substr(name.size() + 1);
    }
    return settings;
}

double Seconds(const std::string& value)
{
    return value == "infinity" ? 1e18 : std::stod(value);
}

TEST(SystemdUnitTest, ServiceKeysAgreeWithTheHost)
{
    const std::string unit = Read(VARO_SYSTEMD_UNIT);
    ASSERT_FALSE(unit.empty()) << VARO_SYSTEMD_UNIT;
    std::map<std::string, std::string> service = Section(unit, "Service");
    EXPECT_EQ(service["Type"], "notify");
    EXPECT_EQ(service["Restart"], "on-failure");
    EXPECT_EQ(service["EnvironmentFile"].rfind("@VARO_SYSCONFDIR@/", 0), 0u) << service["EnvironmentFile"];
    ASSERT_GT(Seconds(service["WatchdogSec"]), 0);

    const std::string exec = service["ExecStart"];
    const std::string program = "@VARO_BINDIR@/varo-host -f ";
    const std::string stopTimeout = " --stop-timeout ";
    const std::size_t at = exec.find(stopTimeout);
    ASSERT_EQ(exec.rfind(program, 0), 0u) << exec;
    ASSERT_NE(at, std::string::npos) << exec;
    // The host's own bound on the stop ends it first, with its own exit code.
    EXPECT_GT(Seconds(service["TimeoutStopSec"]), std::stod(exec.substr(at + stopTimeout.size())))
        << service["TimeoutStopSec"];

    // The settings file's example of a wait for the bus ends before systemd
    // gives up the start.
    const std::map<std::string, std::string> settings = Settings(Read(VARO_SYSTEMD_ENVIRONMENT));
    ASSERT_EQ(settings.count("VARO_BUS_START_WAIT_MS"), 1u);
    const double waitSeconds = std::stod(settings.at("VARO_BUS_START_WAIT_MS")) / 1000;
    EXPECT_TRUE(waitSeconds >= 0 || service["TimeoutStartSec"] == "infinity");
    EXPECT_GT(Seconds(service["TimeoutStartSec"]), waitSeconds);
}

// Every setting of the example, given or commented out, is one of the
// documented ones: a misspelt name would be taken without a word.
TEST(SystemdUnitTest, TheExampleEnvironmentHoldsDocumentedSettingsOnly)
{
    const std::string environment = Read(VARO_SYSTEMD_ENVIRONMENT);
    const std::string documented = Read(VARO_CONFIGURATION_DOC);
    ASSERT_FALSE(documented.empty()) << VARO_CONFIGURATION_DOC;
    std::istringstream in(environment);
    std::string line;
    int settings = 0;
    while (std::getline(in, line))
    {
        const std::string name = SettingName(!line.empty() && line[0] == '#' ? line.substr(1) : line);
        if (!name.empty())
        {
            ++settings;
            EXPECT_NE(documented.find("`" + name + "`"), std::string::npos) << line;
        }
        else
            EXPECT_TRUE(line.empty() || line[0] == '#') << "neither NAME=value nor a comment: " << line;
    }
    EXPECT_GT(settings, 0);
}
} // namespace
