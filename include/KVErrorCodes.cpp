// The registry of the codes of KVErrorCodes.h. It is compiled into the
// platform library alone, which exports the codes: every module of a process
// reads these same objects, and no module numbers the codes again. The
// platform library's static initialisation runs before that of any module
// linking it, so a module reads the values even from its own static
// initialisers; nothing in the platform library reads them while it is
// initialised.
#include "KVErrorCodes.h"

namespace
{
// The initialisers below run in this order, each taking the next value
// after 0xfff.
int s_errorCodeCounter = 0xfff;
} // namespace

const int ERR_GENERAL = ++s_errorCodeCounter;
const int ERR_INVALID_ARGUMENT = ++s_errorCodeCounter;
const int ERR_CONFIGURATION = ++s_errorCodeCounter;
const int ERR_CONNECTION = ++s_errorCodeCounter;
const int ERR_MESSAGE_HANDLING = ++s_errorCodeCounter;
const int ERR_UNEXPECTED_EXCEPTION = ++s_errorCodeCounter;
const int ERR_TIMEOUT = ++s_errorCodeCounter;
const int ERR_NOT_FOUND = ++s_errorCodeCounter;
const int ERR_ALREADY_EXISTS = ++s_errorCodeCounter;
const int ERR_ACCESS_DENIED = ++s_errorCodeCounter;
const int ERR_OUT_OF_MEMORY = ++s_errorCodeCounter;
const int ERR_NOT_SUPPORTED = ++s_errorCodeCounter;
const int ERR_INVALID_STATE = ++s_errorCodeCounter;
const int ERR_PARSE = ++s_errorCodeCounter;
const int ERR_IO = ++s_errorCodeCounter;
const int ERR_REGISTRATION = ++s_errorCodeCounter;
const int ERR_UNREGISTRATION = ++s_errorCodeCounter;
const int ERR_DISPATCH = ++s_errorCodeCounter;
const int ERR_SHUTDOWN = ++s_errorCodeCounter;

const std::string TRANSPORT_TYPE = "TRANSPORT_TYPE";
