/*
 * Declares a class with a separate handler for each administrative request, working on a message
 * passed by non-const reference and returning an int. The trace instance is given at construction,
 * the service pointer only through init().
 */
#ifndef VAROSVC2_VAROSVCSUPPORTHANDLERS_H
#define VAROSVC2_VAROSVCSUPPORTHANDLERS_H

#include "KVString.h"

// Forward declarations suffice while these types appear only as pointer and references.
class CNXXMLMsg2;
class IvaroSvcAdmin;

// The administrative requests of the service: "varoSvcInfo",
// "varoSvcRegister", "varoSvcUnRegister" and "varoSvcStats" under
// "KVSupportHandlers".
class varoSvcSupportHandlers
{
public:
    explicit varoSvcSupportHandlers(const KVString& traceInstance);
    varoSvcSupportHandlers(const varoSvcSupportHandlers&) = delete;
    varoSvcSupportHandlers& operator=(const varoSvcSupportHandlers&) = delete;
    virtual ~varoSvcSupportHandlers();

    void init(IvaroSvcAdmin* service);
    void fini();

    int handle_varoSvcInfo(CNXXMLMsg2& request);
    int handle_varoSvcRegister(CNXXMLMsg2& request);
    int handle_varoSvcUnregister(CNXXMLMsg2& request);
    int handle_varoSvcStats(CNXXMLMsg2& request);

private:
    KVString m_traceInstance;
    IvaroSvcAdmin* m_service;
};

#endif
