// Whether this test binary (and so the whole tree) was built with
// AddressSanitizer or ThreadSanitizer. Their cost per exchange and per
// thread start is large and uneven, so a test whose assertion is a rate or
// a schedule held to the exchange holds it in the plain build only, and
// keeps its other assertions in every build.
#pragma once

namespace pellidor::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace pellidor::test
