// Bounded C-string helpers shared by the engine and its plug-in libraries.
#pragma once

#include <cstdarg>
#include <cstddef>

int pw_snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int pw_vsnprintf(char* buffer, size_t size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

// Copies at most size - 1 bytes of src (null = empty) and terminates; the last
// byte of the buffer is always NUL. Nothing is written when dest is null or size is 0.
char* pw_strncpy(char* dest, const char* src, size_t size);

// Marks values as used.
template <typename... Args>
inline void UnreferencedAll(const Args&...) {}
