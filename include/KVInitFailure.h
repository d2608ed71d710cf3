#ifndef KVINITFAILURE_H
#define KVINITFAILURE_H

/// @file
/// How a service object tells its host why its init failed. ACE drops a
/// service whose init returns -1 without a word, and the service's own
/// trace may go to a file the operator does not watch; so the service also
/// writes one message on ACE's log of the thread that runs init, at
/// LM_ERROR, made of this mark and the reason. varo-host puts the reason of
/// the first service that failed into the first line of its start failure,
/// and those of the services that failed after it on the lines that follow,
/// in their order: the first cause is read first.
inline constexpr char KV_INIT_FAILURE_MARK[] = "init failed: ";

#endif
