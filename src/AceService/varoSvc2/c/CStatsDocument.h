#ifndef VAROSVC2_CSTATSDOCUMENT_H
#define VAROSVC2_CSTATSDOCUMENT_H

#include "CStatsSnapshot.h"

#include <chrono>
#include <string>

class CAddressPage;
class CNXXMLDocument2;

// The response document of "varoSvcStats": the host, the service, its bus
// client and each address it registered, with their figures.
class CStatsDocument
{
public:
    static void Build(CNXXMLDocument2& document, const CStatsSnapshot& snapshot);
    // With only the addresses `page` takes, their list marked with the slice.
    static void Build(CNXXMLDocument2& document, const CStatsSnapshot& snapshot, CAddressPage& page);

    // The time the module was loaded: the host's start, for a host that
    // loads its services as it starts.
    static std::chrono::system_clock::time_point HostStarted();
    // UTC, to the second: "2026-01-31T12:00:00Z".
    static std::string TimeText(std::chrono::system_clock::time_point time);
    // "send_failures" -> "SendFailures": the figure's attribute name.
    static std::string AttributeName(ETraffic kind);
};

#endif
