#pragma once
// Clang's thread-safety attributes: which lock guards a member, which locks a function
// needs held or not held, and which functions take or give up a lock. Clang checks
// them under -Wthread-safety (the fuzz build, scripts/fuzz, turns the warnings into
// errors); with any other compiler the macros are empty.
//
// libstdc++'s mutexes carry no attributes, so annotated classes lock the types of
// common/mutex.h, which do.

#if defined(__clang__)
#define REREV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define REREV_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex"), and a type whose objects hold one for their lifetime.
#define CAPABILITY(x) REREV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY REREV_THREAD_ANNOTATION(scoped_lockable)

// The member is read and written only with the lock held (shared for reads, for a
// reader-writer lock); PT_GUARDED_BY guards what a pointer member points to.
#define GUARDED_BY(x) REREV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) REREV_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds the lock (exclusively, or at least shared), or must not hold it.
#define REQUIRES(...) REREV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) REREV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) REREV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes the lock (exclusively or shared) and returns holding it, or gives
// it up; with no argument, the lock is the object itself.
#define ACQUIRE(...) REREV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) REREV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) REREV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) REREV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) REREV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The function returns the lock that guards something (for a caller's annotations).
#define RETURN_CAPABILITY(x) REREV_THREAD_ANNOTATION(lock_returned(x))

// The function checks out of the analysis' sight: use only where the locking is right
// and the analysis cannot follow it, with the reason beside it.
#define NO_THREAD_SAFETY_ANALYSIS REREV_THREAD_ANNOTATION(no_thread_safety_analysis)
