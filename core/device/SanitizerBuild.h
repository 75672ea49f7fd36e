#pragma once
// Which sanitizer this translation unit is built with: GCC and clang say so in different ways.

#if defined(__SANITIZE_ADDRESS__)
#define LOADER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOADER_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define LOADER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LOADER_THREAD_SANITIZER 1
#endif
#endif
