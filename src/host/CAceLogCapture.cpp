/*
 * Diverts ACE's log messages to a callback object and distils them into one first cause and a list
 * of service reasons. The constructor installs the callback, ACE then hands each message to log(),
 * and Release() puts the earlier state back. Under m_mutex, log() remembers the service last named
 * by a debug line, so that a later init failure can be tied to it. The results are returned as
 * copies and stay readable after Release().
 */
#include "CAceLogCapture.h"

#include "KVInitFailure.h"

#include <ace/ACE.h>
#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>

namespace
{
// ACE 7's texts for the causes of a failed dynamic directive.
const char* const s_causeMarks[] = {"Failed to open", "symbol failed", "syntax error"};

// ACE 7's debug line at the start of each service's directive:
// "SG::initialize - repo=0x..., name=<service> - looking up in the repo".
const char s_initializeStart[] = "SG::initialize - ";
const char s_initializeName[] = ", name=";
const char s_initializeEnd[] = " - looking up";

// The service that line names; empty for any other line.
std::string LoadingService(const std::string& text)
{
    if (text.rfind(s_initializeStart, 0) != 0)
        return std::string();
    const std::size_t name = text.find(s_initializeName);
    const std::size_t end = text.find(s_initializeEnd);
    if (name == std::string::npos || end == std::string::npos || end < name)
        return std::string();
    // sizeof counts the terminating null, hence the minus 1: seven characters are skipped, so ",
    // name=Foo - looking up" yields "Foo".
    const std::size_t from = name + sizeof(s_initializeName) - 1;
    return text.substr(from, end - from);
}

std::string WithoutPrefix(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // log() tests for marks at position 0, so the prefix must go: "ACE (1|2) syntax error" becomes
    // "syntax error".
    if (text.rfind("ACE (", 0) == 0)
    {
        const size_t end = text.find(") ");
        if (end != std::string::npos)
            text.erase(0, end + 2);
    }
    return text;
}
}  // namespace

CAceLogCapture::CAceLogCapture()
    : m_savedFlags(ACE_LOG_MSG->flags()),
      m_savedCallback(ACE_LOG_MSG->msg_callback(this)),
      m_savedDebug(ACE::debug()),
      m_installed(true)
{
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::MSG_CALLBACK);
    ACE::debug(true);
}

CAceLogCapture::~CAceLogCapture()
{
    Release();
}

// Must run on the constructing thread, because ACE_LOG_MSG is per thread. The flag makes the
// destructor's second call do nothing.
void CAceLogCapture::Release()
{
    if (!m_installed)
        return;
    m_installed = false;
    ACE::debug(m_savedDebug);
    ACE_Log_Msg* msg = ACE_LOG_MSG;
    msg->msg_callback(m_savedCallback);
    // set_flags() only adds bits, so MSG_CALLBACK is cleared first and returns only if it was
    // saved.
    msg->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
    msg->set_flags(m_savedFlags);
}

void CAceLogCapture::log(ACE_Log_Record& record)
{
    const std::string text = WithoutPrefix(record.msg_data() ? record.msg_data() : "");
    CLockGuard lock(m_mutex);
    static const std::string s_initFailure = KV_INIT_FAILURE_MARK;
    if (record.type() == static_cast<ACE_UINT32>(LM_ERROR) && text.rfind(s_initFailure, 0) == 0)
    {
        m_serviceReasons.push_back(CServiceReason {m_loading, text.substr(s_initFailure.size())});
        return;
    }
    const std::string loading = LoadingService(text);
    if (!loading.empty())
        m_loading = loading;
    // The first cause wins, but m_loading above is still updated for later failures.
    if (!m_cause.empty())
        return;
    for (const char* mark : s_causeMarks)
        if (text.find(mark) != std::string::npos)
            m_cause = text;
    if (text.find("Unable to create service object") != std::string::npos)
        m_factoryFailed = true;
}

std::vector<CAceLogCapture::CServiceReason> CAceLogCapture::ServiceReasons() const
{
    CLockGuard lock(m_mutex);
    return m_serviceReasons;
}

std::string CAceLogCapture::Cause() const
{
    CLockGuard lock(m_mutex);
    // Only a fallback: a marked message takes precedence even when it arrives after the factory's.
    if (m_cause.empty() && m_factoryFailed)
        return "the factory returned no service object";
    return m_cause;
}
