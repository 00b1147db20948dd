// Whether the tests run under AddressSanitizer: g++ says so with __SANITIZE_ADDRESS__, clang
// (the sanitizer build) only through __has_feature. Tests that the sanitizers' runtime
// cannot take part in (a full descriptor table, resident sizes) skip themselves on it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_TESTING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_TESTING_ASAN 1
#endif
#endif
