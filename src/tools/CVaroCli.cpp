/*
 * Builds the whole command tree with CLI11, parses the line and runs the one command it names.
 * Callbacks run during the parse, but only store the work in `action`; the work itself starts
 * after the connection settings are complete. Before the parse, the raw words are checked for an
 * unknown command, to give a better refusal than the library's. Option variables are locals of
 * Run, which the stored lambdas reach by reference, so parse and action must both happen inside
 * Run. Each outcome becomes an exit status there.
 */
#include "CVaroCli.h"

#include "CAdminCommands.h"
#include "CBusCommands.h"
#include "CVaroFailure.h"

#include <CLI/CLI.hpp>

#include "CBusUrl.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <ostream>
#include <sstream>

namespace
{
// "varo admin info": the command line's commands, for the usage hint.
void DeepestParsed(const CLI::App& app, std::string& path)
{
    const CLI::App* deepest = &app;
    path = "varo";
    // Each round goes down one level to a subcommand that was parsed, and the loop ends at a level
    // without one. For "varo admin info" the path grows from "varo" to "varo admin" to "varo admin
    // info".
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

// Rounds to the nearest millisecond, so 2.5 gives 2500. The smallest timeout the range check lets
// through, 0.001, gives 1 and not a wait of zero.
std::chrono::milliseconds Milliseconds(double seconds)
{
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

// A range check whose refusal reads as a sentence, instead of CLI11's
// numeric limits of the type.
CLI::Validator Between(double low, double high, const std::string& unit)
{
    const auto shown = [](double value) {
        std::ostringstream text;
        // Whole numbers are printed as integers, since a stream would show 1e9 as "1e+09". A value
        // such as 0.001 keeps its decimal form.
        if (value == std::floor(value))
            text << static_cast<long long>(value);
        else
            text << value;
        return text.str();
    };
    const std::string words = "between " + shown(low) + " and " + shown(high) + unit;
    // The lambda copies its limits and words, because the validator is used long after this
    // function has returned.
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            double value = 0;
            std::istringstream parse(text);
            // The number must take up the whole text: "5s" leaves the s unread, so the end is not
            // reached and the value is refused. An empty return string is how a CLI11 validator
            // accepts.
            if (!(parse >> value) || !parse.eof() || !(value >= low && value <= high))
                return "must be " + words + ", not '" + text + "'";
            return std::string();
        },
        words);
}

const char* const s_serverHelp = "the NATS server: nats://host:port, or host:port (several separated by commas); "
                                 "default VARO_BUS_URL, else NATS_URL, else nats://127.0.0.1:4222";

// What every command takes, wherever on the line it stands.
struct CConnectionOptions
{
    std::string m_server;
    std::string m_credsFile;
};

// Called for the program and for each command. UnknownCommand depends on this too: it looks an
// option up at the current level only, and must find it there to know that a value follows.
void AddServerOption(CLI::App& command, CConnectionOptions& connection)
{
    command.add_option("-s,--server", connection.m_server, s_serverHelp);
    command.add_option("--creds", connection.m_credsFile,
                       "a NATS credentials file (JWT and seed), in place of VARO_BUS_CREDS")
        ->check(CLI::ExistingFile);
}

void AddMessageOptions(CLI::App& command, CMessageOptions& options, bool withReply)
{
    command.add_option("address", options.m_address, "destination address")->required();
    command.add_option("contents", options.m_contents,
                       "the message contents (default: empty); - reads them from standard input");
    command.add_option("--file", options.m_contentsFile, "read the message contents from this file");
    command.add_option("-a,--attribute", options.m_attributes, "a message attribute KEY=VALUE; repeatable");
    // The request command leaves this option out, because it makes a fresh reply address itself.
    if (withReply)
        command.add_option("-r,--reply", options.m_reply, "reply address carried by the message");
}

// The first word that should name a command and names none, as a refusal
// that lists the commands; empty when every command word is known. CLI11
// would only say that a command is required.
std::string UnknownCommand(const CLI::App& app, int argc, char** argv)
{
    // Walks the raw words along the command tree, starting at the root. `current` is the level
    // reached so far, and `path` is its name as the user typed it.
    const CLI::App* current = &app;
    std::string path = "varo";
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        // After a bare "--" the remaining words are not examined.
        if (word == "--")
            break;
        // A lone "-" is a word and not an option; it stands for standard input as message
        // contents.
        if (word.size() > 1 && word[0] == '-')
        {
            // In "-s host info" the value must be skipped, or "host" would be taken for a command.
            // "--server=host" holds its value in the same word, and a flag such as --json takes
            // none, so neither skips anything.
            const CLI::Option* option = current->get_option_no_throw(word.substr(0, word.find('=')));
            if (option != nullptr && option->get_items_expected_max() > 0 && word.find('=') == std::string::npos)
                ++i; // its value
            continue;
        }
        // With a filter the library lists every subcommand; without one it gives only those
        // already parsed, and at this point nothing has been.
        const auto commands = current->get_subcommands([](const CLI::App*) { return true; });
        // A command without subcommands is a leaf, so the words that follow are its own arguments.
        if (commands.empty())
            break;
        const CLI::App* next = nullptr;
        std::string names;
        for (const CLI::App* command : commands)
        {
            names += (names.empty() ? "" : ", ") + command->get_name();
            if (command->get_name() == word)
                next = command;
        }
        // For "varo admin inof" the refusal names 'inof', gives "varo admin" as the path and lists
        // info, stats, register and unregister.
        if (next == nullptr)
            return "unknown command '" + word + "' for " + path + "; the commands are " + names + "; see " + path +
                   " --help";
        current = next;
        path += " " + word;
    }
    return std::string();
}
} // namespace

int CVaroCli::Run(int argc, char** argv, std::ostream& out, std::ostream& err, std::istream& in)
{
    CLI::App app("varo: send, publish, listen and request on a NATS bus, and administer varoSvc2.\n"
                 "The server comes from -s/--server, else VARO_BUS_URL, else NATS_URL, else\n"
                 "nats://127.0.0.1:4222; the credential settings are those of varo-host (--creds for a\n"
                 "credentials file).",
                 "varo");
    app.require_subcommand(1);
    app.set_version_flag("--version", "varo " VARO_VERSION);
    // Options of a command also stand after the words of the commands below
    // it, as users of other NATS tools put them (varo admin info -t 1).
    app.fallthrough();
    // Set by the callback of the chosen command and called last of all. If the callbacks did the
    // work themselves, it would run before the URL and credentials are in place.
    std::function<int()> action;
    CConnectionOptions connection;
    AddServerOption(app, connection);
    bool json = false;
    app.add_flag("--json", json, "print for programs, on the commands that print (listen, request, admin info, "
                                 "admin stats)");
    // Made before the line is parsed, so it has no URL yet; SetUrl and SetJson supply the settings
    // just before the action runs.
    CBusCommands bus(out, err, in);
    const CLI::Validator timeoutRange = Between(0.001, 3600, " seconds");

    CMessageOptions sendOptions;
    CLI::App* send = app.add_subcommand("send", "send one message. On NATS a send is a publish: every "
                                                "SUBSCRIBED listener of the address gets it, SHARED ones share it");
    AddMessageOptions(*send, sendOptions, true);
    AddServerOption(*send, connection);
    send->callback([&] { action = [&] { return bus.Send(sendOptions); }; });

    CMessageOptions publishOptions;
    CLI::App* publish = app.add_subcommand("publish", "publish one message; on NATS the same as send");
    AddMessageOptions(*publish, publishOptions, true);
    AddServerOption(*publish, connection);
    publish->callback([&] { action = [&] { return bus.Publish(publishOptions); }; });

    std::string listenAddress;
    std::string listenOption = "SUBSCRIBED";
    unsigned long listenCount = 0;
    // The flag exists on the program, on listen and on request, each with its own variable; they
    // are combined once the parse is done.
    bool listenJson = false;
    CLI::App* listen = app.add_subcommand(
        "listen", "register an address and print each message as it arrives, until SIGINT/SIGTERM or --count "
                  "messages. On NATS, SUBSCRIBED gets a copy of every message to the address; SHARED and "
                  "LOAD_BALANCED take a share of its traffic, with the other SHARED listeners; UNIQUE claims "
                  "the address for this listener alone; LOCAL is refused, as it never leaves a process");
    listen->add_option("address", listenAddress, "address or pattern to register")->required();
    // Only names outside this list are refused here. LOCAL passes the parse, so its refusal has to
    // come from the command itself.
    listen->add_option("-o,--option", listenOption, "register option")
        ->capture_default_str()
        ->check(CLI::IsMember({"UNIQUE", "SUBSCRIBED", "SHARED", "LOAD_BALANCED", "LOCAL", "PEER", "PARTIAL_PEER"}));
    listen->add_option("-n,--count", listenCount, "stop after this many messages (0: no limit)")
        ->capture_default_str()
        ->check(Between(0, 1e9, ""));
    listen->add_flag("--json", listenJson, "print each message as one JSON object a line");
    AddServerOption(*listen, connection);
    listen->callback([&] { action = [&] { return bus.Listen(listenAddress, listenOption, listenCount); }; });

    CMessageOptions requestOptions;
    double requestTimeout = 5.0;
    bool requestJson = false;
    CLI::App* request = app.add_subcommand(
        "request", "send one message with a fresh reply address and print the contents of the reply. On NATS "
                   "the server says at once when nobody listens on the address (exit status 5)");
    AddMessageOptions(*request, requestOptions, false);
    request->add_option("-t,--timeout", requestTimeout, "seconds to wait for the reply")
        ->capture_default_str()
        ->check(timeoutRange);
    request->add_flag("--json", requestJson, "print the whole reply as one JSON object");
    AddServerOption(*request, connection);
    request->callback([&] { action = [&] { return bus.Request(requestOptions, Milliseconds(requestTimeout)); }; });

    CAdminOptions adminOptions;
    double adminTimeout = 5.0;
    CLI::App* admin = app.add_subcommand("admin", "administrative requests to varoSvc2 through its admin gateway, "
                                                  "as requests on the NATS bus to the gateway's address");
    admin->require_subcommand(1);
    // Lets the options of admin stand after its subcommand: in "varo admin info -t 1" the -t is
    // unknown to info and is handed up to admin.
    admin->fallthrough();
    admin->add_option("--admin-address", adminOptions.m_address, "bus address of the admin gateway")
        ->capture_default_str();
    admin->add_option("-t,--timeout", adminTimeout, "seconds to wait for the reply")
        ->capture_default_str()
        ->check(timeoutRange);
    AddServerOption(*admin, connection);
    admin->add_option("--token-file", adminOptions.m_tokenFile,
                      "file whose first line is the admin token (else VARO_ADMIN_TOKEN)")
        ->check(CLI::ExistingFile);
    // Completes the admin options when an action calls it, not when the tree is built, as the
    // timeout, server and JSON flags have their final values only after the parse. Every admin
    // action must go through it, or it would run with the defaults.
    const auto adminCommands = [&] {
        adminOptions.m_timeout = Milliseconds(adminTimeout);
        adminOptions.m_url = CBusUrl::Resolve(connection.m_server);
        adminOptions.m_json = adminOptions.m_json || json;
        return CAdminCommands(out, adminOptions);
    };

    CLI::App* info = admin->add_subcommand("info", "show the registered addresses and the alias dispatchers");
    info->add_flag("--json", adminOptions.m_json, "print them as one JSON object");
    // Info and stats write to the same pattern and JSON members. They cannot get in each other's
    // way, since admin takes exactly one subcommand.
    info->add_option("--pattern", adminOptions.m_pattern,
                     "only the addresses this matches, with the bus's wildcards (peer.*, peer.>)");
    AddServerOption(*info, connection);
    info->callback([&] { action = [&] { return adminCommands().Info(); }; });

    CLI::App* stats = admin->add_subcommand("stats", "show the traffic figures of the service, its addresses and "
                                                     "its bus connection");
    stats->add_flag("--json", adminOptions.m_json, "print them as one JSON object");
    stats->add_option("--pattern", adminOptions.m_pattern,
                      "only the addresses this matches, with the bus's wildcards (peer.*, peer.>)");
    AddServerOption(*stats, connection);
    stats->callback([&] { action = [&] { return adminCommands().Stats(); }; });

    // Like the other option variables, these must live as long as Run: the parse fills them, and
    // the stored action reads them later.
    std::string registerAddress, registerOption, registerDispatcher;
    CLI::App* reg = admin->add_subcommand("register", "register an address in the running service (needs the "
                                                      "admin token)");
    reg->add_option("address", registerAddress, "address to register")->required();
    reg->add_option("option", registerOption, "register option, e.g. SUBSCRIBED")->required();
    reg->add_option("dispatcher", registerDispatcher, "the alias dispatcher to tell")->required();
    AddServerOption(*reg, connection);
    reg->callback([&] {
        action = [&] { return adminCommands().Register(registerAddress, registerOption, registerDispatcher); };
    });

    std::string unregisterAddress;
    CLI::App* unreg = admin->add_subcommand("unregister", "remove an address from the running service (needs the "
                                                          "admin token)");
    unreg->add_option("address", unregisterAddress, "address to remove")->required();
    AddServerOption(*unreg, connection);
    unreg->callback([&] { action = [&] { return adminCommands().Unregister(unregisterAddress); }; });

    // Must come after the last add_subcommand, since it compares words with the finished tree. It
    // also comes before the parse, so an unknown command is refused even when --help is on the
    // line.
    const std::string unknown = UnknownCommand(app, argc, argv);
    if (!unknown.empty())
    {
        err << "varo: " << unknown << std::endl;
        return VARO_EXIT_USAGE;
    }
    try
    {
        // Fills the option variables and runs the callback of the command named, which sets
        // `action`. Help and version requests arrive as exceptions too, and are caught ahead of
        // the general ParseError, so that they print to `out` and end with success.
        app.parse(argc, argv);
    }
    catch (const CLI::CallForVersion& version)
    {
        out << version.what() << std::endl;
        return VARO_EXIT_OK;
    }
    catch (const CLI::CallForHelp&)
    {
        // Shows the help of the deepest command named on the line.
        out << app.help();
        return VARO_EXIT_OK;
    }
    catch (const CLI::ParseError& error)
    {
        // Names the deepest command that was parsed, so the hint points to the help page that fits
        // the mistake.
        std::string path;
        DeepestParsed(app, path);
        err << "varo: " << error.what() << "; see " << path << " --help" << std::endl;
        return VARO_EXIT_USAGE;
    }

    try
    {
        if (!action)
            return VARO_EXIT_USAGE;
        // The bus layer reads its credential settings from the environment
        // of the process, which is varo's own.
        if (!connection.m_credsFile.empty())
            ::setenv("VARO_BUS_CREDS", connection.m_credsFile.c_str(), 1);
        // Comes after the credentials variable is set and inside the try block, so a failure while
        // resolving the URL also ends as one line on `err`.
        bus.SetUrl(CBusUrl::Resolve(connection.m_server));
        // Any of the three flags is enough, so --json works both before and after the command's
        // name.
        bus.SetJson(listenJson || requestJson || json);
        return action();
    }
    catch (const CVaroFailure& failure)
    {
        // CVaroFailure is itself a std::exception, so this handler has to stand first; otherwise
        // its exit status would be lost to the general one below.
        err << "varo: " << failure.what() << std::endl;
        return failure.GetExitCode();
    }
    catch (const std::exception& failure)
    {
        // Any other standard exception counts as a bus failure, exit status 2.
        err << "varo: " << failure.what() << std::endl;
        return VARO_EXIT_BUS;
    }
}
