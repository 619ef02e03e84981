// HXTEST_THREAD_SANITIZER is defined in a build under ThreadSanitizer, whose
// run-time library judges what a test's processes do and limits some of it.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define HXTEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HXTEST_THREAD_SANITIZER 1
#endif
#endif
