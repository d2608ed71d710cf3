#ifndef KVERRORCODES_H
#define KVERRORCODES_H

#include <string>

// The framework's error codes, numbered from 0x1000 in this order. They are
// defined and exported by the platform library (KVErrorCodes.cpp), where
// its static initialisation assigns them: a module that uses them links
// the platform library (Varo::platform or Varo::support, pkg-config varo)
// and defines none of them.
extern const int ERR_GENERAL;
extern const int ERR_INVALID_ARGUMENT;
extern const int ERR_CONFIGURATION;
extern const int ERR_CONNECTION;
extern const int ERR_MESSAGE_HANDLING;     // 0x1004
extern const int ERR_UNEXPECTED_EXCEPTION; // 0x1005
extern const int ERR_TIMEOUT;
extern const int ERR_NOT_FOUND;
extern const int ERR_ALREADY_EXISTS;
extern const int ERR_ACCESS_DENIED;
extern const int ERR_OUT_OF_MEMORY;
extern const int ERR_NOT_SUPPORTED;
extern const int ERR_INVALID_STATE;
extern const int ERR_PARSE;
extern const int ERR_IO;
extern const int ERR_REGISTRATION;
extern const int ERR_UNREGISTRATION;
extern const int ERR_DISPATCH;
extern const int ERR_SHUTDOWN;

// Name of the message attribute that carries a message's transport.
extern const std::string TRANSPORT_TYPE;

#endif
