/*
 * Writes the NATS transport's trace lines to one trace instance and turns a cnats status into
 * readable text, for an exception or for a plain message.
 */
#include "messaging/nats/CNatsTrace.h"

#include "KVLocation.h"
#include "messaging/CVARO.h"
#include "messaging/VaroTypes.h"
#include "trace/KVTrace.h"

#include <ostream>

namespace
{
const KVString s_traceInstance("SystemTrace");
} // namespace

void CNatsTrace::Write(long level, const char* scope, const std::string& text)
{
    KVTraceScope trace(s_traceInstance, KVString(scope), 9);
    trace(level) << text << std::endl;
}

std::string CNatsTrace::StatusText(natsStatus status) { return natsStatus_GetText(status); }

void CNatsTrace::ThrowStatus(const char* context, natsStatus status, const std::string& what)
{
    throw CNXException(context, VARO_ERR_TRANSPORT, what + ": " + StatusText(status));
}

void CNatsTrace::Loss(const char* lost, const char* reason) noexcept
{
    // Joining the texts or tracing can itself throw, and an exception leaving a noexcept method
    // would end the process, so the line is given up.
    try
    {
        Write(1, KV_LOCATION("CNatsTransport::HandOver"), std::string(lost) + ": " + reason);
    }
    catch (...)
    {
    }
}
