/*
 * Builds the command tree with CLI11, parses the line and runs the one chosen command. Parsing
 * fills the local option variables and lets the chosen command's callback store a closure in
 * action; the command itself runs only after parsing has succeeded. The two stages have separate
 * try blocks, so a bad line ends in a usage hint and a failed command in its own exit status. The
 * closures hold references to the options and to bus, which therefore have to stay alive in Run
 * until the command returns.
 */
#include "CVaroCli.h"

#include "CAdminCommands.h"
#include "CBusCommands.h"
#include "CVaroFailure.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <exception>
#include <functional>
#include <ostream>

namespace
{
// "varo admin info": the command line's commands, for the usage hint.
void DeepestParsed(const CLI::App& app, std::string& path)
{
    // Goes down one level a round and stops at a level with no parsed subcommand. For a faulty
    // "varo admin register" the path grows from "varo" to "varo admin" to "varo admin register".
    const CLI::App* deepest = &app;
    path = "varo";
    for (bool deeper = true; deeper;)
    {
        deeper = false;
        for (const CLI::App* sub : deepest->get_subcommands())
            if (sub->parsed())
            {
                deepest = sub;
                path += " " + sub->get_name();
                deeper = true;
                break;
            }
    }
}

std::chrono::milliseconds Milliseconds(double seconds)
{
    // Rounds to the nearest millisecond instead of cutting off: 0.0126 seconds becomes 13 ms.
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

void AddMessageOptions(CLI::App& command, CMessageOptions& options, bool withReply)
{
    // CLI11 keeps references to these fields and writes them during parse, so the struct must
    // outlive the parse.
    command.add_option("address", options.m_address, "destination address")->required();
    command.add_option("contents", options.m_contents, "the message contents (default: empty)");
    command.add_option("-a,--attribute", options.m_attributes, "a message attribute KEY=VALUE; repeatable");
    // request passes false, because its reply address is a fresh one and not the user's to choose.
    if (withReply)
        command.add_option("-r,--reply", options.m_reply, "reply address carried by the message");
}
} // namespace

int CVaroCli::Run(int argc, char** argv, std::ostream& out, std::ostream& err)
{
    CLI::App app("varo: send, publish, listen and request on the bus, and administer varoSvc2.\n"
                 "The bus comes from VARO_BUS_URL and the credential settings, as for varo-host.",
                 "varo");
    // Exactly one command is required: a bare "varo" fails in parse and gets the usage hint.
    app.require_subcommand(1);
    std::function<int()> action;
    CBusCommands bus(out, err);

    CMessageOptions sendOptions;
    CLI::App* send = app.add_subcommand("send", "send one message");
    AddMessageOptions(*send, sendOptions, true);
    // The callback runs inside parse and only records the call. Running the command here would let
    // a CVaroFailure leave Run, since the handlers around parse take CLI11's exceptions only.
    send->callback([&] { action = [&] { return bus.Send(sendOptions); }; });

    CMessageOptions publishOptions;
    CLI::App* publish = app.add_subcommand("publish", "publish one message");
    AddMessageOptions(*publish, publishOptions, true);
    publish->callback([&] { action = [&] { return bus.Publish(publishOptions); }; });

    std::string listenAddress;
    std::string listenOption = "SUBSCRIBED";
    unsigned long listenCount = 0;
    CLI::App* listen = app.add_subcommand("listen", "register an address and print each message as it arrives, "
                                                    "until SIGINT/SIGTERM or --count messages");
    listen->add_option("address", listenAddress, "address or pattern to register")->required();
    // A value outside this list fails in parse, before the bus is used.
    listen->add_option("-o,--option", listenOption, "register option")
        ->capture_default_str()
        ->check(CLI::IsMember({"UNIQUE", "SUBSCRIBED", "SHARED", "LOAD_BALANCED", "LOCAL", "PEER", "PARTIAL_PEER"}));
    listen->add_option("-n,--count", listenCount, "stop after this many messages (0: no limit)")->capture_default_str();
    listen->callback([&] { action = [&] { return bus.Listen(listenAddress, listenOption, listenCount); }; });

    CMessageOptions requestOptions;
    double requestTimeout = 5.0;
    CLI::App* request = app.add_subcommand("request", "send one message with a fresh reply address and print the "
                                                      "contents of the reply");
    AddMessageOptions(*request, requestOptions, false);
    request->add_option("-t,--timeout", requestTimeout, "seconds to wait for the reply")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    request->callback([&] { action = [&] { return bus.Request(requestOptions, Milliseconds(requestTimeout)); }; });

    CAdminOptions adminOptions;
    double adminTimeout = 5.0;
    CLI::App* admin = app.add_subcommand("admin", "administrative requests to varoSvc2 through its admin gateway");
    // "varo admin" alone is a usage failure as well. The options below belong to admin itself and
    // go before its subcommand, as in "varo admin -t 2 info".
    admin->require_subcommand(1);
    admin->add_option("--admin-address", adminOptions.m_address, "bus address of the admin gateway")
        ->capture_default_str();
    admin->add_option("-t,--timeout", adminTimeout, "seconds to wait for the reply")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    admin->add_option("--token-file", adminOptions.m_tokenFile,
                      "file whose first line is the admin token (else VARO_ADMIN_TOKEN)")
        ->check(CLI::ExistingFile);
    // Called from the actions, so adminTimeout already holds the parsed value; converting it while
    // the tree is built would fix it at 5 seconds.
    const auto adminCommands = [&] {
        adminOptions.m_timeout = Milliseconds(adminTimeout);
        return CAdminCommands(out, adminOptions);
    };

    CLI::App* info = admin->add_subcommand("info", "show the registered addresses and the alias dispatchers");
    info->callback([&] { action = [&] { return adminCommands().Info(); }; });

    std::string registerAddress, registerOption, registerDispatcher;
    CLI::App* reg = admin->add_subcommand("register", "register an address in the running service (needs the "
                                                      "admin token)");
    reg->add_option("address", registerAddress, "address to register")->required();
    reg->add_option("option", registerOption, "register option, e.g. SUBSCRIBED")->required();
    reg->add_option("dispatcher", registerDispatcher, "the alias dispatcher to tell")->required();
    reg->callback([&] {
        action = [&] { return adminCommands().Register(registerAddress, registerOption, registerDispatcher); };
    });

    std::string unregisterAddress;
    CLI::App* unreg = admin->add_subcommand("unregister", "remove an address from the running service (needs the "
                                                          "admin token)");
    unreg->add_option("address", unregisterAddress, "address to remove")->required();
    unreg->callback([&] { action = [&] { return adminCommands().Unregister(unregisterAddress); }; });

    // CallForHelp derives from ParseError, so its handler has to come first, or --help would end
    // as a usage failure.
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::CallForHelp&)
    {
        // Shows the help of the deepest command named on the line.
        out << app.help();
        return VARO_EXIT_OK;
    }
    catch (const CLI::ParseError& error)
    {
        std::string path;
        DeepestParsed(app, path);
        err << "varo: " << error.what() << "; see " << path << " --help" << std::endl;
        return VARO_EXIT_USAGE;
    }

    // The CVaroFailure handler precedes the general one, which would otherwise catch it and
    // replace its status with VARO_EXIT_BUS.
    try
    {
        // Calling an empty std::function would throw bad_function_call, which the last handler
        // would report as a bus failure.
        return action ? action() : VARO_EXIT_USAGE;
    }
    catch (const CVaroFailure& failure)
    {
        err << "varo: " << failure.what() << std::endl;
        return failure.GetExitCode();
    }
    catch (const std::exception& failure)
    {
        err << "varo: " << failure.what() << std::endl;
        return VARO_EXIT_BUS;
    }
}
