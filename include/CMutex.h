#ifndef CMUTEX_H
#define CMUTEX_H

#include "KVThreadSafety.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

// std::mutex and std::shared_mutex with the capability annotations that
// libstdc++ does not carry, so that Clang's thread-safety analysis sees every
// lock. Each is the standard type underneath and costs nothing more; the
// lock holders below are the only ones that touch that type.
class CAPABILITY("mutex") CMutex
{
public:
    CMutex() = default;
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }

private:
    friend class CUniqueLock;
    std::mutex m_mutex;
};

class CAPABILITY("shared mutex") CSharedMutex
{
public:
    CSharedMutex() = default;
    CSharedMutex(const CSharedMutex&) = delete;
    CSharedMutex& operator=(const CSharedMutex&) = delete;

    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }
    void LockShared() ACQUIRE_SHARED() { m_mutex.lock_shared(); }
    void UnlockShared() RELEASE_SHARED() { m_mutex.unlock_shared(); }

private:
    std::shared_mutex m_mutex;
};

// Holds a CMutex or a CSharedMutex exclusively for its scope.
template <class M>
class SCOPED_CAPABILITY CLockGuard
{
public:
    explicit CLockGuard(M& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~CLockGuard() RELEASE() { m_mutex.Unlock(); }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    M& m_mutex;
};

// Holds a CSharedMutex shared for its scope.
class SCOPED_CAPABILITY CSharedLock
{
public:
    explicit CSharedLock(CSharedMutex& mutex) ACQUIRE_SHARED(mutex) : m_mutex(mutex) { m_mutex.LockShared(); }
    ~CSharedLock() RELEASE() { m_mutex.UnlockShared(); }
    CSharedLock(const CSharedLock&) = delete;
    CSharedLock& operator=(const CSharedLock&) = delete;

private:
    CSharedMutex& m_mutex;
};

// Holds a CMutex for its scope, may let it go and take it again, and waits
// on a std::condition_variable with it. A predicate that reads guarded state
// says so: [this]() REQUIRES(m_mutex) { ... }.
class SCOPED_CAPABILITY CUniqueLock
{
public:
    explicit CUniqueLock(CMutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~CUniqueLock() RELEASE() {}
    CUniqueLock(const CUniqueLock&) = delete;
    CUniqueLock& operator=(const CUniqueLock&) = delete;

    void Unlock() RELEASE() { m_lock.unlock(); }
    void Lock() ACQUIRE() { m_lock.lock(); }

    void Wait(std::condition_variable& changed) { changed.wait(m_lock); }
    template <class Predicate>
    void Wait(std::condition_variable& changed, Predicate done)
    {
        changed.wait(m_lock, done);
    }
    template <class Clock, class Duration>
    std::cv_status WaitUntil(std::condition_variable& changed, const std::chrono::time_point<Clock, Duration>& deadline)
    {
        return changed.wait_until(m_lock, deadline);
    }
    template <class Clock, class Duration, class Predicate>
    bool WaitUntil(std::condition_variable& changed, const std::chrono::time_point<Clock, Duration>& deadline,
                   Predicate done)
    {
        return changed.wait_until(m_lock, deadline, done);
    }
    template <class Rep, class Period, class Predicate>
    bool WaitFor(std::condition_variable& changed, const std::chrono::duration<Rep, Period>& timeout, Predicate done)
    {
        return changed.wait_for(m_lock, timeout, done);
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

#endif
