#ifndef TESTS_VAROSVC2_REGISTRATION_REGISTRATIONFIXTURE_H
#define TESTS_VAROSVC2_REGISTRATION_REGISTRATIONFIXTURE_H

#include "CModuleHost.h"
#include "CScriptedTransport.h"
#include "CTestComponent.h"

#include "CNXException.h"
#include "IIPCSvc.h"
#include "SPIDataStore.h"
#include "datastore/CGlobalStore.h"
#include "dispatch/DispatchSvc.h"
#include "messaging/CNXMessage.h"
#include "trace/KVTrace.h"
#include "varoSvc2.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// One "Endpoint" record of the data store as the service wrote it.
struct CEndpointRecord
{
    std::string m_name;
    std::string m_regOpt;
    std::string m_protocol;

    bool operator==(const CEndpointRecord& other) const
    {
        return m_name == other.m_name && m_regOpt == other.m_regOpt && m_protocol == other.m_protocol;
    }
};

inline std::ostream& operator<<(std::ostream& out, const CEndpointRecord& record)
{
    return out << "{" << record.m_name << ", " << record.m_regOpt << ", " << record.m_protocol << "}";
}

// A hosted service on a scripted bus: every client created inside the
// module records its calls on Script() and fails where a test says so. The
// service traces on an instance of its own; the support handlers keep the
// default "SystemTrace".
class CRegistrationTest : public ::testing::Test
{
protected:
    using Op = CTransportScript::EOp;
    using MessageServices = DispatchSvcTypenames<KVString, int, CNXMessage&>;

    CRegistrationTest()
        : m_instance(CModuleHost::Fresh("RegistrationTrace")), m_trace(m_instance), m_systemTrace("SystemTrace")
    {
        // Keeps the module mapped until the process ends, as a host does:
        // the environment entries it wrote point into storage it owns.
        static const CModuleHost::Factory s_keepLoaded = CModuleHost::ModuleFactory();
        (void)s_keepLoaded;
    }

    ~CRegistrationTest() override { StopService(); }

    CTransportScript& Script() { return m_transport.Script(); }

    // Stops the service as varo-host does: the event loop ends first, so no
    // reactor callback can be in flight while the service is deleted. The
    // loop then runs again for whatever the test does next.
    void StopService()
    {
        m_host.StopReactor();
        m_host.Remove();
        m_host.StartReactor();
    }

    // The configuration node of the service: `subjects` is the inner XML of
    // "Subjects", `extra` more children of the node (an "IPC" element).
    std::string ConfigXml(const std::string& subjects, const std::string& extra = std::string()) const
    {
        return "<varoSvc><TraceInstance>" + m_instance +
               "</TraceInstance><Contact>tests</Contact><Description>registration under test</Description>"
               "<ReceiveBuffer>1024</ReceiveBuffer><Subjects>" +
               subjects + "</Subjects>" + extra + "</varoSvc>";
    }

    int Load(const std::string& subjects, const std::string& extra = std::string())
    {
        return m_host.Load(ConfigXml(subjects, extra));
    }

    // Loads a service whose only configured subject is a fresh SUBSCRIBED
    // address, then forgets the bus calls of the start.
    void LoadPlain()
    {
        ASSERT_EQ(Load(CModuleHost::Subject(CModuleHost::Fresh("reg.base"))), 0) << "the service did not start";
        Script().Clear();
    }

    // The service as a host component reaches it.
    IIPCSvc& Service()
    {
        varoSvc2* service = m_host.Service();
        if (service == nullptr)
            throw std::logic_error("CRegistrationTest: no service is loaded");
        return *service;
    }

    static bool HasHandler(const std::string& dispatcher, const std::string& key)
    {
        return MessageServices::GetNameMgr()->GetKeyMgr(dispatcher)->HasKey(key);
    }

    // A handler of the key itself, not one reached through an alias.
    static bool HasOwnHandler(const std::string& dispatcher, const std::string& key)
    {
        CDispEntryInfo<KVString> info;
        return MessageServices::GetNameMgr()->GetKeyMgr(dispatcher)->GetEntryInfo(key, info);
    }

    static std::vector<CEndpointRecord> Endpoints()
    {
        std::vector<CEndpointRecord> records;
        SPIDataStoreIterator root = CGlobalStore::Get();
        SPIDataStoreIterator endpoints = root.Find("Endpoints");
        if (endpoints == root.End())
            return records;
        for (SPIDataStoreIterator record = endpoints.Begin(); record != endpoints.End(); record++)
            records.push_back({record.GetAttribute("Name"), record.GetAttribute("RegOpt"),
                               record.GetAttribute("Protocol")});
        return records;
    }

    // Appends a record as another component (or the service) would.
    static void AddEndpoint(const std::string& name, const std::string* regOpt, const std::string& protocol)
    {
        SPIDataStoreIterator root = CGlobalStore::Get();
        if (root.Find("Endpoints") == root.End())
            root.AddChild("Endpoints", "");
        SPIDataStoreIterator record = root.Find("Endpoints").AddChild("Endpoint", "");
        record.SetAttribute("Name", name);
        if (regOpt != nullptr)
            record.SetAttribute("RegOpt", *regOpt);
        record.SetAttribute("Protocol", protocol);
    }

    static void RemoveEndpoints()
    {
        SPIDataStoreIterator root = CGlobalStore::Get();
        SPIDataStoreIterator endpoints = root.Find("Endpoints");
        if (endpoints != root.End())
            endpoints.Remove();
    }

    std::vector<std::string> Names(Op op)
    {
        std::vector<std::string> names;
        for (const CTransportScript::CCall& call : Script().Calls(op))
            names.push_back(call.m_name);
        return names;
    }

    // Lines of the service's own instance at `level` containing `fragment`.
    std::vector<std::string> Lines(const std::string& fragment, long level) const
    {
        std::vector<std::string> texts;
        for (const CTraceRecord& record : m_trace.Find(fragment, level))
            texts.push_back(record.m_text);
        return texts;
    }

    static std::string ReadFile(const std::string& path)
    {
        std::ifstream file(path);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    static CNXException BusRefusal() { return CNXException("scripted bus", 0x2001, "address refused"); }

    std::string m_instance;
    CTraceCapture m_trace;
    CTraceCapture m_systemTrace;
    // Declared before the host: the client the service creates must find
    // the scripted transport, and the service must be gone before it is.
    CScriptedTransportInstall m_transport;
    CModuleHost m_host;
};

#endif
