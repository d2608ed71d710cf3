#ifndef TESTS_SUPPORT_MODULE_CTESTCOMPONENT_H
#define TESTS_SUPPORT_MODULE_CTESTCOMPONENT_H

#include "CMutex.h"
#include "messaging/CNXMessage.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <utility>
#include <vector>

class SPIDataStoreIterator;

// A component of the host process: registers handlers with the real
// dispatch name services and records, thread-safely, what reaches them.
// Its destructor purges every handler it registered.
class CTestComponent
{
public:
    // What a message handler saw: the key it is registered under, the
    // message as it was at the call (its destination is the key when the
    // service dispatched it) and the thread it ran on.
    struct CReceived
    {
        std::string m_key;
        CNXMessage m_message;
        std::thread::id m_thread;
    };

    // One node of an error report: its path below "Error" ("Context",
    // "CNXMessage/Source", ...) and its value, in document order.
    using CNodeList = std::vector<std::pair<std::string, std::string>>;
    struct CErrorReport
    {
        std::string m_name; // name of the node the hook was handed
        CNodeList m_nodes;
    };

    // Runs after the message is recorded; its result is the handler's.
    using Reaction = std::function<int(CNXMessage&)>;

    CTestComponent();
    CTestComponent(const CTestComponent&) = delete;
    CTestComponent& operator=(const CTestComponent&) = delete;
    ~CTestComponent();

    // A handler under `key` of `dispatcher` in the CNXMessage name manager
    // that records the message and returns the key's reaction (0 without one).
    void Listen(const std::string& key, const std::string& dispatcher = "INITIAL_DISPATCH_TYPE");
    void SetReaction(const std::string& key, Reaction reaction);
    // The error hook: "Plinth::Error" of "PlinthHooks" (SPIDataStoreIterator&).
    void ListenForErrors(std::function<int(SPIDataStoreIterator&)> reaction = nullptr);
    // Withdraws everything this component registered.
    void Purge();

    std::vector<CReceived> Received() const;
    std::vector<CErrorReport> ErrorReports() const;
    // Bounded waits; true when the count was reached in time.
    bool WaitForMessages(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool WaitForErrors(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Hands `message` to whatever is registered under `dispatcher`/`key`
    // (the service's send and publish handlers, for instance).
    static int Dispatch(const std::string& dispatcher, const std::string& key, CNXMessage& message);

private:
    int OnMessage(CNXMessage& message);
    int OnError(SPIDataStoreIterator& position);

    mutable CMutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, Reaction> m_reactions;
    std::function<int(SPIDataStoreIterator&)> m_errorReaction GUARDED_BY(m_mutex);
    std::vector<CReceived> m_received GUARDED_BY(m_mutex);
    std::vector<CErrorReport> m_errors GUARDED_BY(m_mutex);
};

#endif
