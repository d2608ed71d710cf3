/*
 * Test handlers are registered with the dispatch services for messages and for error hooks, and
 * what arrives is recorded under a mutex. A recorded arrival wakes the waiting test first, and
 * then the scripted reaction runs and supplies the handler's result, or 0 when there is none.
 * Registrations hold a pointer to the component, so they are purged before it goes away.
 */
#include "CTestComponent.h"

#include "Func.h"
#include "SPIDataStore.h"
#include "dispatch/DispatchSvc.h"

namespace
{
using MessageServices = DispatchSvcTypenames<KVString, int, CNXMessage&>;
using HookServices = DispatchSvcTypenames<KVString, int, SPIDataStoreIterator&>;

// Walks the tree depth first and lists a parent before its children: a node "a" with a child "b"
// gives "a" and then "a/b". The starting node itself is not listed.
void Collect(const SPIDataStoreIterator& node, const std::string& prefix, CTestComponent::CNodeList& nodes)
{
    for (SPIDataStoreIterator child = node.FirstChild(); child != node.End(); child++)
    {
        const std::string path = prefix.empty() ? child.GetName() : prefix + "/" + child.GetName();
        nodes.emplace_back(path, child.GetValue());
        Collect(child, path, nodes);
    }
}
} // namespace

CTestComponent::CTestComponent() = default;

CTestComponent::~CTestComponent()
{
    Purge();
}

void CTestComponent::Listen(const std::string& key, const std::string& dispatcher)
{
    FuncRA<CTestComponent, int, CNXMessage&> handler(this, &CTestComponent::OnMessage);
    MessageServices::GetNameMgr()->AddHandler(handler, dispatcher, key, "", 0);
}

// The key is compared with the destination address of an arriving message, not with the key given
// to Listen. A second reaction for the same key replaces the first.
void CTestComponent::SetReaction(const std::string& key, Reaction reaction)
{
    CLockGuard lock(m_mutex);
    m_reactions[key] = std::move(reaction);
}

void CTestComponent::ListenForErrors(std::function<int(SPIDataStoreIterator&)> reaction)
{
    {
        // Stored before the handler is added, so that an error reported at once already finds its
        // reaction.
        CLockGuard lock(m_mutex);
        m_errorReaction = std::move(reaction);
    }
    FuncRA<CTestComponent, int, SPIDataStoreIterator&> handler(this, &CTestComponent::OnError);
    HookServices::GetNameMgr()->AddHandler(handler, "PlinthHooks", "Plinth::Error", "", 0);
}

void CTestComponent::Purge()
{
    MessageServices::PurgeNameMgr_vp(this);
    HookServices::PurgeNameMgr_vp(this);
}

int CTestComponent::OnMessage(CNXMessage& message)
{
    Reaction reaction;
    {
        CLockGuard lock(m_mutex);
        const std::string key = message.GetDestinationAddress();
        // Recorded before the reaction runs, so the arrival is on the list even when the reaction
        // throws or blocks.
        m_received.push_back(CReceived {key, message, std::this_thread::get_id()});
        const auto found = m_reactions.find(key);
        if (found != m_reactions.end())
            reaction = found->second;
    }
    m_changed.notify_all();
    // Outside the lock: a reaction may block, throw or dispatch again.
    return reaction ? reaction(message) : 0;
}

int CTestComponent::OnError(SPIDataStoreIterator& position)
{
    CErrorReport report;
    report.m_name = position.GetName();
    // The tree is copied into plain strings before the lock is taken, so the report does not
    // depend on the iterator after the handler returns.
    Collect(position, "", report.m_nodes);
    std::function<int(SPIDataStoreIterator&)> reaction;
    {
        CLockGuard lock(m_mutex);
        m_errors.push_back(std::move(report));
        reaction = m_errorReaction;
    }
    m_changed.notify_all();
    return reaction ? reaction(position) : 0;
}

std::vector<CTestComponent::CReceived> CTestComponent::Received() const
{
    CLockGuard lock(m_mutex);
    return m_received;
}

std::vector<CTestComponent::CErrorReport> CTestComponent::ErrorReports() const
{
    CLockGuard lock(m_mutex);
    return m_errors;
}

bool CTestComponent::WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) const
{
    CUniqueLock lock(m_mutex);
    // The count is compared with the whole list, not with new arrivals: once two messages are
    // recorded, waiting for one more takes a count of 3.
    return lock.WaitFor(m_changed, timeout, [&]() REQUIRES(m_mutex) { return m_received.size() >= count; });
}

bool CTestComponent::WaitForErrors(std::size_t count, std::chrono::milliseconds timeout) const
{
    CUniqueLock lock(m_mutex);
    return lock.WaitFor(m_changed, timeout, [&]() REQUIRES(m_mutex) { return m_errors.size() >= count; });
}

int CTestComponent::Dispatch(const std::string& dispatcher, const std::string& key, CNXMessage& message)
{
    return MessageServices::GetNameMgr()->Dispatch(dispatcher, key, message);
}
