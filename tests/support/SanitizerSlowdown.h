#pragma once

namespace mirelane::testing {

// How many times longer the instrumented builds take over the same work (the
// filter's packets, the guard's events): a bound on time that a plain build
// keeps with a margin is scaled by it there, not dropped. ThreadSanitizer
// slows every memory access several times over; AddressSanitizer about twice.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 4;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 2;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

}  // namespace mirelane::testing
