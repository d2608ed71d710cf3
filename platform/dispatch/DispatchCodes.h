#ifndef DISPATCH_DISPATCHCODES_H
#define DISPATCH_DISPATCHCODES_H

// Results the name services give their callers, apart from the services
// themselves, so that the dispatch tables beneath them can give them too.

// What Dispatch returns when neither the key nor the name it is an alias of
// has a handler: nothing ran.
constexpr int DISPATCH_NO_HANDLER = -1;

// Code of the CNXException AddHandler throws when the handler gives no copy
// (Clone returned null); the framework's out-of-memory code.
constexpr unsigned long DISPATCH_ERR_CLONE_FAILED = 0x100A;

#endif
