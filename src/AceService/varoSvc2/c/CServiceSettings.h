#ifndef VAROSVC2_CSERVICESETTINGS_H
#define VAROSVC2_CSERVICESETTINGS_H

#include "KVString.h"

#include <exception>
#include <vector>

class CNXXMLData;
class KVTraceScope;

// What the service's configuration says, read and checked, before anything
// acts on it.
struct CServiceSettings
{
    // One configured subject, with each item's last value found.
    struct CSubject
    {
        KVString m_address; // Topic, else Name
        KVString m_registerOption;
        KVString m_environmentVariable; // empty: none
        bool m_standby = false;
        int m_registerRetry = 0; // 0: the option's default
    };

    KVString m_traceInstance; // empty: none configured
    KVString m_contact;
    KVString m_description;
    int m_receiveBuffer = 0;
    // The subjects in their order, up to the first one refused.
    std::vector<CSubject> m_subjects;
    // Why the subject after the last of m_subjects was refused; null when
    // none was. The ones before it are still in force.
    std::exception_ptr m_refusal;
};

// Reads the service's configuration node (the cursor of `data` moves),
// tracing what it finds at level 6 in `scope`. Throws CNXException for a
// missing Contact, Description or ReceiveBuffer and for a ReceiveBuffer
// below 255; a subject refused (an unknown RegOpt, a Standby it cannot
// have) ends the subjects instead.
CServiceSettings ReadServiceSettings(CNXXMLData& data, KVTraceScope& scope);

#endif
