#pragma once

// Whether this build runs under a sanitizer. A sanitizer's runtime reserves
// terabytes of address space and makes system calls of its own, so the
// address-space limits and system-call filters of the worker processes are
// left off in such builds: they would end every worker, not a misbehaving one.

namespace sorvanel::core {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

}  // namespace sorvanel::core
