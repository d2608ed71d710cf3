#include "varoSvc2.h"

#include "KVException.h"

// Kept apart from Transmit so that the statistics see every way a send can
// end: Transmit reports each failure as a KVObjectException.
int varoSvc2::TransmitCounted(KVTraceScope& scope, CNXMessage& message, CBusOperation operation,
                              const CFailureSites& sites, CClientAccess access)
{
    const bool send = operation == CBusOperation::Send;
    try
    {
        const int result = Transmit(scope, message, operation, sites, access);
        m_stats.Add(m_stats.Find(message.Source()), send ? ETraffic::Sent : ETraffic::Published);
        return result;
    }
    catch (KVObjectException<CNXMessage>& error)
    {
        m_stats.Failed(m_stats.Find(message.Source()), send ? ETraffic::SendFailures : ETraffic::PublishFailures,
                       error.ReportErrorMessage());
        throw;
    }
}
