#ifndef VAROSVC2_CCLIENTUSERS_H
#define VAROSVC2_CCLIENTUSERS_H

#include <atomic>

// Keeps the messaging client alive while senders are inside it, without
// a lock word that every send writes twice: a sender counts itself in
// and then reads the retired flag; RetireClient sets the flag and then
// waits for the count to reach zero. Both sides are sequentially
// consistent, so either the sender sees the flag and leaves, or the
// retirer sees the sender and waits for it.
// Enter and Leave stay in the header: every send and every name
// comparison of the inbound dispatch passes through them.
class CClientUsers
{
public:
    // False, and nothing counted, once retired.
    bool Enter()
    {
        m_inside.fetch_add(1, std::memory_order_seq_cst);
        if (!m_retired.load(std::memory_order_seq_cst))
            return true;
        Leave();
        return false;
    }
    void Leave()
    {
        // The last thing a sender does with the object: once the count drops,
        // the retirer may return and the service be deleted.
        m_inside.fetch_sub(1, std::memory_order_seq_cst);
    }
    // Refuses every later Enter and returns when no one is inside.
    void RetireAndWait();
    // A plain load: for callers that RetireClient keeps out by a purge
    // and that only need to see a retirement that happened before them.
    bool IsRetired() const { return m_retired.load(std::memory_order_acquire); }

private:
    std::atomic<int> m_inside {0};
    std::atomic<bool> m_retired {false};
};

// Counted in for one scope, for a caller that may find the client retired
// and then does without it.
class CClientEntry
{
public:
    explicit CClientEntry(CClientUsers& users) : m_users(users.Enter() ? &users : nullptr) {}
    CClientEntry(const CClientEntry&) = delete;
    CClientEntry& operator=(const CClientEntry&) = delete;
    ~CClientEntry()
    {
        if (m_users != nullptr)
            m_users->Leave();
    }
    // False once the client is retired: it must not be touched then.
    bool Entered() const { return m_users != nullptr; }

private:
    CClientUsers* m_users;
};

#endif
