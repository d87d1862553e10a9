// Clang thread-safety annotations (-Wthread-safety); empty elsewhere.
#pragma once

#if defined(__clang__)
#define VL_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Expands to nothing, so other compilers never see the attribute or its arguments.
#define VL_THREAD_ANNOTATION(x)
#endif

#define VL_CAPABILITY(x) VL_THREAD_ANNOTATION(capability(x))
#define VL_SCOPED_CAPABILITY VL_THREAD_ANNOTATION(scoped_lockable)
#define VL_GUARDED_BY(x) VL_THREAD_ANNOTATION(guarded_by(x))
#define VL_ACQUIRE(...) VL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VL_RELEASE(...) VL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The caller must already hold the capability, and still holds it on return.
#define VL_REQUIRES(...) VL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold it, which catches self-deadlock on a non-recursive lock.
#define VL_EXCLUDES(...) VL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
