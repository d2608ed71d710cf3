#ifndef KVERRORREGISTRY_H
#define KVERRORREGISTRY_H

// Defines the codes of KVErrorCodes.h. Include it in exactly one source file
// of a module: its initialisers run in this order during that file's static
// initialisation, each taking the next value after 0xfff.
#include "KVErrorCodes.h"

namespace
{
int s_errorCodeCounter = 0xfff;
}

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

#endif
