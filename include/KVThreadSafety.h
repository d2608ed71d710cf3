#ifndef KVTHREADSAFETY_H
#define KVTHREADSAFETY_H

// Lock annotations for Clang's thread-safety analysis (-Wthread-safety):
// what a lock guards, which locks a function needs, takes or must not hold.
// The compiler then checks what the comments at the races promise. Other
// compilers see nothing.
#if defined(__clang__)
#define KV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) KV_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY KV_THREAD_ANNOTATION(scoped_lockable)
// The member may be read or written only with the lock held (read: held
// at least shared).
#define GUARDED_BY(x) KV_THREAD_ANNOTATION(guarded_by(x))
// The same, for what the pointer points to.
#define PT_GUARDED_BY(x) KV_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds these locks (exclusively, or at least shared).
#define REQUIRES(...) KV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes or releases the lock; without argument, the object's own.
#define ACQUIRE(...) KV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold these locks: the function takes them itself.
#define EXCLUDES(...) KV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to this lock.
#define RETURN_CAPABILITY(x) KV_THREAD_ANNOTATION(lock_returned(x))
// Where the analysis cannot follow (a lock held by protocol, not by scope):
// say why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS KV_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
