#ifndef MESSAGING_VAROTYPES_H
#define MESSAGING_VAROTYPES_H

// The values a CVARO client and its transports agree on.

enum VARO_EVENT_TYPES : int
{
    VARO_EVENT_NONE = 0,
    // The handle is an ACE_sema_t* (const_cast<ACE_sema_t*>(&sem.lock())),
    // released once per arrived message.
    VARO_EVENT_SEMAPHORE = 1
};

// Results of CVARO::Receive.
enum : unsigned long
{
    VARO_RECEIVE_OK = 0,
    VARO_RECEIVE_NO_MESSAGE = 1
};

// Register option values.
enum : unsigned long
{
    VARO_REG_SHARED = 0x04,
    VARO_REG_UNIQUE = 0x08,
    VARO_REG_SUBSCRIBED = 0x10,
    VARO_REG_PEER = 0x12,
    VARO_REG_LOCAL = 0x40,
    // Added to UNIQUE only: a client whose claim finds the address held
    // registers all the same and stands by, taking the address over when
    // its holder leaves (see docs/bus.md).
    VARO_REG_STANDBY = 0x100,
    VARO_REG_UNIQUE_STANDBY = VARO_REG_UNIQUE | VARO_REG_STANDBY
};

// Codes of the messaging client's own failures (CNXException::GetErrorCode).
enum : unsigned long
{
    VARO_ERR_ADDRESS = 0x2001,     // an address the bus cannot carry
    VARO_ERR_OPTION = 0x2002,      // a register option the bus does not know
    VARO_ERR_UNIQUE = 0x2003,      // a UNIQUE address held by another client
    VARO_ERR_EVENT_TYPE = 0x2004,  // AsyncSelectSemaphore with an unknown event type
    VARO_ERR_BUS_URL = 0x2005,     // no transport for the bus URL
    VARO_ERR_TRANSPORT = 0x2006,   // the transport failed to open
    VARO_ERR_DURABLE = 0x2007      // durable settings the bus cannot honour, or a stream that refused
};

// The attribute of the notice that a client which asked for it receives on
// a request's reply address when the bus found no registrant for the
// request's address (see CVARO::SetNoRespondersNotice).
constexpr const char* VARO_NO_RESPONDERS_ATTRIBUTE = "VARO_NO_RESPONDERS";

// How operators are shown the embedded bus, the one an unset bus URL opens.
constexpr const char* VARO_EMBEDDED_BUS_NAME = "embedded in-process bus";

#endif
