/*
 * Formats and copies C strings into bounded buffers, leaving a terminated result even when the
 * text is cut short or formatting fails.
 */
#include "base/pw_string.h"

#include <cstdio>
#include <cstring>

int pw_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    const int n = std::vsnprintf(buffer, size, format, args);
    if (n < 0 && buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
    return n;
}

int pw_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = pw_vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

char* pw_strncpy(char* dest, const char* src, size_t size) {
    if (dest == nullptr || size == 0) {
        return dest;
    }
    // The scan stops at size, so src may lack a terminator within it: "abcdef" with size 4 gives
    // length 4 and count 3.
    const size_t length = src == nullptr ? 0 : strnlen(src, size);
    const size_t count = length < size - 1 ? length : size - 1;
    if (count > 0) {
        std::memcpy(dest, src, count);
    }
    dest[count] = '\0';
    dest[size - 1] = '\0';
    return dest;
}
