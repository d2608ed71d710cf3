#pragma once

#include "CMutex.h"

#include <ace/Log_Msg_Callback.h>

#include <string>
#include <vector>

// Holds back what ACE logs while the service configuration is opened, so
// that a failure comes out as one line that names the service instead of a
// scatter of ACE messages. ACE explains a failed directive only in its debug
// output, so debug output is switched on while the capture is installed and
// mined for the cause. That debug output mixes chatter with real errors, so
// nothing held is shown when the opening succeeds. Installed on the calling
// thread's ACE log.
class CAceLogCapture : public ACE_Log_Msg_Callback
{
public:
    CAceLogCapture();
    ~CAceLogCapture() override;
    CAceLogCapture(const CAceLogCapture&) = delete;
    CAceLogCapture& operator=(const CAceLogCapture&) = delete;

    void log(ACE_Log_Record& record) override;

    // Puts ACE's log back as it was; later messages go straight to stderr.
    void Release();

    // What ACE gave as the cause of the first failed directive: the library
    // that would not load, the factory symbol not found, the syntax error;
    // empty when ACE said nothing specific (as for an init returning -1).
    std::string Cause() const;

    // The reason a service whose init failed gave on ACE's log
    // (KVInitFailure.h), and the name of the service that ACE's debug output
    // had begun to load then (empty when it named none).
    struct CServiceReason
    {
        std::string m_service;
        std::string m_reason;
    };
    // In the order of the failures; empty when none said why.
    std::vector<CServiceReason> ServiceReasons() const;

private:
    mutable CMutex m_mutex;
    std::string m_cause GUARDED_BY(m_mutex);
    std::vector<CServiceReason> m_serviceReasons GUARDED_BY(m_mutex);
    std::string m_loading GUARDED_BY(m_mutex);
    bool m_factoryFailed GUARDED_BY(m_mutex) = false;
    unsigned long m_savedFlags;
    ACE_Log_Msg_Callback* m_savedCallback;
    bool m_savedDebug;
    bool m_installed;
};
