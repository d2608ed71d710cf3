#ifndef TOOLS_CVAROFAILURE_H
#define TOOLS_CVAROFAILURE_H

#include <stdexcept>
#include <string>

// The exit status of varo; docs/cli.md lists them for scripts.
enum EVaroExit : int
{
    VARO_EXIT_OK = 0,
    VARO_EXIT_USAGE = 1,   // bad command line, unreadable token file, an address or option the bus refuses
    VARO_EXIT_BUS = 2,     // the bus cannot be reached or failed during the command
    VARO_EXIT_TIMEOUT = 3, // no reply within --timeout
    VARO_EXIT_ADMIN = 4,   // the admin gateway answered with an error
    VARO_EXIT_NO_RESPONDERS = 5, // the server found nobody registered for a request's address
    // A wait ended by SIGINT or SIGTERM: this plus the signal's number, as
    // a shell shows a command that the signal ended (130, 143).
    VARO_EXIT_SIGNAL = 128
};

// Ends a command: the one-line reason varo prints, and the exit status.
class CVaroFailure : public std::runtime_error
{
public:
    CVaroFailure(EVaroExit exitCode, const std::string& reason) : std::runtime_error(reason), m_exitCode(exitCode) {}

    EVaroExit GetExitCode() const { return m_exitCode; }

private:
    EVaroExit m_exitCode;
};

#endif
