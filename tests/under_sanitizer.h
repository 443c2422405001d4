// tests/under_sanitizer.h - defines VORL_UNDER_SANITIZER when the test is
// built with AddressSanitizer or MemorySanitizer, which slow it down
// enough that tests of very large graphs use smaller ones there.

#ifndef VORL_TESTS_UNDER_SANITIZER_H_
#define VORL_TESTS_UNDER_SANITIZER_H_

#if defined(__SANITIZE_ADDRESS__)
#define VORL_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define VORL_UNDER_SANITIZER 1
#endif
#endif

#endif  // VORL_TESTS_UNDER_SANITIZER_H_
