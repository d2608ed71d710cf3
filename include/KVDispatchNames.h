#ifndef KVDISPATCHNAMES_H
#define KVDISPATCHNAMES_H

/// @file
/// The dispatcher names and keys through which a component and varoSvc2
/// meet in the dispatch name services. A misspelt name is no error there:
/// the handler is registered, and nothing ever calls it. Use these.

/// Dispatcher of the CNXMessage name manager under which a component
/// registers its inbound handler, keyed by the bus address (or a pattern
/// that NameCompare matches). varoSvc2 calls it on the reactor thread.
inline constexpr char INITIAL_DISPATCH_TYPE[] = "INITIAL_DISPATCH_TYPE";

/// Dispatcher of the CNXMessage name manager under which varoSvc2 offers a
/// send handler for every address it registered; the key is that address,
/// and the message's destination says where the message goes.
inline constexpr char IPC_SEND_HANDLERS[] = "IPC_SEND_HANDLERS";

/// As IPC_SEND_HANDLERS, for publishing.
inline constexpr char IPC_PUBLISH_HANDLERS[] = "IPC_PUBLISH_HANDLERS";

/// Dispatcher of the CNXMessage name manager that hears of address aliases:
/// "<Alias><Name>address</Name></Alias>" when varoSvc2 registers a peer
/// address, "<RemoveAlias>..." when one is removed.
inline constexpr char ALIAS_DISPATCH[] = "ALIAS";

/// Dispatcher of the CNXXMLMsg2 name manager that holds the administrative
/// requests ("varoSvcInfo", "varoSvcRegister", "varoSvcUnRegister", and any
/// a component adds), keyed by the request's name.
inline constexpr char KV_SUPPORT_HANDLERS[] = "KVSupportHandlers";

/// Dispatcher of the SPIDataStoreIterator name manager that holds hooks.
inline constexpr char PLINTH_HOOKS[] = "PlinthHooks";

/// Key under PLINTH_HOOKS of the error hook: called with the "Error"
/// document of the global data store when an inbound dispatch failed.
inline constexpr char PLINTH_ERROR_HOOK[] = "Plinth::Error";

#endif
