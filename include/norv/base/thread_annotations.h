// Clang's thread-safety attributes as macros: which mutex guards a field,
// which a function needs held (or not held), which it takes or lets go.
// Clang checks them with -Wthread-safety (the FILEDOCK_THREAD_SAFETY build);
// other compilers see nothing. norv::base::Mutex (mutex.h) is the capability
// they name.
//
//   base::Mutex mu_;
//   int count_ NORV_GUARDED_BY(mu_) = 0;
//   void BumpLocked() NORV_REQUIRES(mu_);
#ifndef NORV_BASE_THREAD_ANNOTATIONS_H_
#define NORV_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define NORV_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define NORV_THREAD_ANNOTATION_(x)
#endif

// A class whose objects are capabilities (a mutex).
#define NORV_CAPABILITY(x) NORV_THREAD_ANNOTATION_(capability(x))
// An RAII class that holds a capability for its lifetime.
#define NORV_SCOPED_CAPABILITY NORV_THREAD_ANNOTATION_(scoped_lockable)

// The field is read and written only with `x` held.
#define NORV_GUARDED_BY(x) NORV_THREAD_ANNOTATION_(guarded_by(x))
// What the pointer field points to is accessed only with `x` held.
#define NORV_PT_GUARDED_BY(x) NORV_THREAD_ANNOTATION_(pt_guarded_by(x))
// Lock order: this mutex is taken after (before) those named.
#define NORV_ACQUIRED_AFTER(...) NORV_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define NORV_ACQUIRED_BEFORE(...) NORV_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))

// The caller holds the capabilities (exclusively, or at least shared).
#define NORV_REQUIRES(...) NORV_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define NORV_REQUIRES_SHARED(...) NORV_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
// The caller does not hold them: the function takes them itself.
#define NORV_EXCLUDES(...) NORV_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// The function takes (lets go of) the capabilities; without arguments, the
// object it is a member of.
#define NORV_ACQUIRE(...) NORV_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define NORV_RELEASE(...) NORV_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
// Takes them when it returns the first argument (true or false).
#define NORV_TRY_ACQUIRE(...) NORV_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
// Fails (at run time) unless they are held; the analysis assumes them held after.
#define NORV_ASSERT_CAPABILITY(x) NORV_THREAD_ANNOTATION_(assert_capability(x))
// The function returns a reference to the capability `x`.
#define NORV_RETURN_CAPABILITY(x) NORV_THREAD_ANNOTATION_(lock_returned(x))

// The analysis skips this function. Only where it cannot follow the locking
// (say, a lock handed between functions), with a comment saying why.
#define NORV_NO_THREAD_SAFETY_ANALYSIS NORV_THREAD_ANNOTATION_(no_thread_safety_analysis)

#endif  // NORV_BASE_THREAD_ANNOTATIONS_H_
