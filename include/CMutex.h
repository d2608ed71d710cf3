#ifndef CMUTEX_H
#define CMUTEX_H

#include "KVThreadSafety.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

// std::mutex and std::shared_mutex with the capability annotations that
// libstdc++ does not carry, so that Clang's thread-safety analysis sees every
// lock. Each is the standard type underneath and costs nothing more; the
// lock holders below are the only ones that touch that type. At the end, the
// adaptive pthread mutex and its monotonic condition, for the few locks
// where the kind of lock is chosen for speed.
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

// A pthread mutex of the adaptive kind, which spins briefly before it
// sleeps. For a lock that two threads hold a few dozen nanoseconds each, a
// lock that sleeps at the first conflict puts one thread to sleep and makes
// the other wake it: a system call on each side for a wait far shorter than
// either. Held with CLockGuard; waited on with CMonotonicCondition.
class CAPABILITY("mutex") CAdaptiveMutex
{
public:
    CAdaptiveMutex()
    {
        pthread_mutexattr_t attributes;
        Check(pthread_mutexattr_init(&attributes), "pthread_mutexattr_init");
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        const int result = pthread_mutex_init(&m_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
        Check(result, "pthread_mutex_init");
    }
    CAdaptiveMutex(const CAdaptiveMutex&) = delete;
    CAdaptiveMutex& operator=(const CAdaptiveMutex&) = delete;
    ~CAdaptiveMutex() { pthread_mutex_destroy(&m_mutex); }

    void Lock() ACQUIRE() { pthread_mutex_lock(&m_mutex); }
    void Unlock() RELEASE() { pthread_mutex_unlock(&m_mutex); }

private:
    friend class CMonotonicCondition;

    // Throws std::runtime_error naming the call when `result` is an error
    // of a pthread call that sets up a lock or a condition.
    static void Check(int result, const char* what)
    {
        if (result != 0)
            throw std::runtime_error(std::string(what) + " failed: " + std::strerror(result) +
                                     "; the process is out of threading resources");
    }

    pthread_mutex_t m_mutex;
};

// A condition waited on with a CAdaptiveMutex, on the monotonic clock, so
// that a change of the wall clock does not stretch or cut a wait.
class CMonotonicCondition
{
public:
    CMonotonicCondition()
    {
        pthread_condattr_t attributes;
        CAdaptiveMutex::Check(pthread_condattr_init(&attributes), "pthread_condattr_init");
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        const int result = pthread_cond_init(&m_condition, &attributes);
        pthread_condattr_destroy(&attributes);
        CAdaptiveMutex::Check(result, "pthread_cond_init");
    }
    CMonotonicCondition(const CMonotonicCondition&) = delete;
    CMonotonicCondition& operator=(const CMonotonicCondition&) = delete;
    ~CMonotonicCondition() { pthread_cond_destroy(&m_condition); }

    // The monotonic clock's time `timeoutMs` milliseconds from now.
    static timespec DeadlineAfter(unsigned long timeoutMs)
    {
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        timespec deadline {};
        deadline.tv_sec = now.tv_sec + static_cast<time_t>(timeoutMs / 1000);
        deadline.tv_nsec = now.tv_nsec + static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L)
        {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        return deadline;
    }

    // Lets `mutex` go while it waits, and holds it again when it returns:
    // false once `deadline` (see DeadlineAfter) has passed. It may return
    // true without a notification; the caller checks its condition again.
    bool WaitUntil(CAdaptiveMutex& mutex, const timespec& deadline) REQUIRES(mutex)
    {
        return pthread_cond_timedwait(&m_condition, &mutex.m_mutex, &deadline) != ETIMEDOUT;
    }
    void NotifyOne() { pthread_cond_signal(&m_condition); }
    void NotifyAll() { pthread_cond_broadcast(&m_condition); }

private:
    pthread_cond_t m_condition;
};

#endif
