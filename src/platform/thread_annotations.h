// Clang's thread-safety annotations: which lock guards a field, which locks a function needs
// or must not hold. Clang checks them with -Wthread-safety; other compilers ignore them.
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(guarded_by)
#define VANTOR_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef VANTOR_THREAD_ANNOTATION
#define VANTOR_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a "capability").
#define CAPABILITY(x) VANTOR_THREAD_ANNOTATION(capability(x))
// A type whose object holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY VANTOR_THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only with the lock held.
#define GUARDED_BY(x) VANTOR_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) VANTOR_THREAD_ANNOTATION(pt_guarded_by(x))
// The locks are taken in this order.
#define ACQUIRED_BEFORE(...) VANTOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VANTOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold the locks.
#define REQUIRES(...) VANTOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them).
#define EXCLUDES(...) VANTOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the locks (the object itself when none is named) and returns holding them.
#define ACQUIRE(...) VANTOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases the locks (the object itself when none is named).
#define RELEASE(...) VANTOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function checks that the calling thread holds the lock.
#define ASSERT_CAPABILITY(x) VANTOR_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) VANTOR_THREAD_ANNOTATION(lock_returned(x))
// Turns the check off for one function, whose locking the analysis cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS VANTOR_THREAD_ANNOTATION(no_thread_safety_analysis)
