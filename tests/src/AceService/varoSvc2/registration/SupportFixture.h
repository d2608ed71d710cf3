#ifndef TESTS_VAROSVC2_REGISTRATION_SUPPORTFIXTURE_H
#define TESTS_VAROSVC2_REGISTRATION_SUPPORTFIXTURE_H

#include "RegistrationFixture.h"

#include "xml/CNXXMLMsg2.h"

#include <string>

// Administrative requests sent as a host component sends them: through the
// "KVSupportHandlers" dispatcher of the CNXXMLMsg2 name manager.
class CSupportTest : public CRegistrationTest
{
protected:
    using RequestServices = DispatchSvcTypenames<KVString, int, CNXXMLMsg2&>;

    static int Request(const std::string& name, CNXXMLMsg2& request)
    {
        return RequestServices::GetNameMgr()->GetKeyMgr("KVSupportHandlers")->Dispatch(name, request);
    }

    // Lines the support handlers wrote: they trace on the default instance.
    std::vector<std::string> SupportLines(const std::string& fragment, long level) const
    {
        std::vector<std::string> texts;
        for (const CTraceRecord& record : m_systemTrace.Find(fragment, level))
            texts.push_back(record.m_text);
        return texts;
    }
};

// What a failed request carried.
struct CRequestError
{
    std::string m_source;
    unsigned long m_code;
    std::string m_summary;
    std::string m_detail;

    static CRequestError Of(const CNXXMLMsg2& request)
    {
        return {request.GetErrorSource(), request.GetErrorCode(), request.GetErrorSummary(),
                request.GetErrorDetail()};
    }
    bool operator==(const CRequestError& other) const
    {
        return m_source == other.m_source && m_code == other.m_code && m_summary == other.m_summary &&
               m_detail == other.m_detail;
    }
};

inline std::ostream& operator<<(std::ostream& out, const CRequestError& error)
{
    return out << "{source " << error.m_source << ", code " << error.m_code << ", summary " << error.m_summary
               << ", detail " << error.m_detail << "}";
}

#endif
