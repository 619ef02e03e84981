// Sampling utility library stand-in: log lines to a sink, bounded copies.
#include "samputil.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "kap_output_stream.h"

namespace {

// Guards the sink and its context as a pair, and stays held while a line is written, so lines from
// several threads go out one at a time.
std::mutex g_sinkMutex;
samputil_log_sink g_sink = nullptr;
void* g_sinkContext = nullptr;

void defaultSink(const char* line) {
    const char* target = std::getenv("SAMPUTIL_LOG");
    if (target == nullptr || *target == '\0') {
        return;
    }
    if (std::strcmp(target, "stderr") == 0) {
        std::fputs(line, stderr);
        return;
    }
    try {
        // Opened and closed for each line, so no text stays buffered between calls. When no stream
        // comes back the line is dropped.
        if (FILE* f = kap::openOutputStream(target, pwr::OutputCreation::Append, "a")) {
            std::fputs(line, f);
            std::fclose(f);
        }
    } catch (const std::bad_alloc&) {
        // No memory for the file's name: the line is lost, the caller goes on.
    }
}

// Appends one code point as one to four bytes; each continuation byte carries six bits. U+20AC
// takes three: E2 82 AC. The caller must first reject surrogates and values above 0x10FFFF, as
// wcs_to_utf8_malloced does.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

extern "C" {

void SAMPUTIL_Set_Log_Sink(samputil_log_sink sink, void* context) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink = sink;
    g_sinkContext = context;
}

void LOGIT_A(unsigned int level, const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    char local[1024];
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up its argument list, so it gets a copy and args stays fresh for
    // the second pass over a long line.
    va_copy(copy, args);
    const int needed = std::vsnprintf(local, sizeof local, format, copy);
    va_end(copy);
    std::unique_ptr<char[]> longer;
    // needed leaves out the terminator: 1023 characters still fit in local, 1024 do not.
    if (needed >= static_cast<int>(sizeof local)) {
        longer.reset(new (std::nothrow) char[static_cast<size_t>(needed) + 1]);
        if (longer != nullptr) {
            std::vsnprintf(longer.get(), static_cast<size_t>(needed) + 1, format, args);
        }
    }
    va_end(args);
    const char* line = longer != nullptr ? longer.get() : needed < 0 ? "" : local;
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    if (g_sink != nullptr) {
        // The sink runs under g_sinkMutex, which is not recursive, so it must not call LOGIT_A or
        // SAMPUTIL_Set_Log_Sink.
        g_sink(level, line, g_sinkContext);
    } else {
        defaultSink(line);
    }
}

int strcpy_safe(char* dst, size_t dst_size, const char* src) {
    // strlen cannot take a null source, so that case passes a count of 0 and strncpy_safe empties
    // dst and returns EINVAL.
    return strncpy_safe(dst, dst_size, src, src == nullptr ? 0 : std::strlen(src));
}

int strncpy_safe(char* dst, size_t dst_size, const char* src, size_t count) {
    if (dst == nullptr || dst_size == 0) {
        return EINVAL;
    }
    if (src == nullptr) {
        dst[0] = '\0';
        return EINVAL;
    }
    // Looks at no more than count characters, so src needs no terminator within them. With
    // dst_size 4 and "hello", len is 5 and n is 3: dst becomes "hel" and the result is ERANGE.
    const size_t len = strnlen(src, count);
    const size_t n = len < dst_size ? len : dst_size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return n == len ? 0 : ERANGE;
}

int strcat_safe(char* dst, size_t dst_size, const char* src) {
    if (dst == nullptr || dst_size == 0) {
        return EINVAL;
    }
    const size_t used = strnlen(dst, dst_size);
    // No terminator was found in dst, so there is no end to append at; the last character is given
    // up to terminate it.
    if (used == dst_size) {
        dst[dst_size - 1] = '\0';
        return ERANGE;
    }
    // The room left includes the terminator: "abc" in 8 bytes leaves 5, so "defgh" is cut to
    // "defg" with ERANGE. A null src keeps the existing text and returns EINVAL.
    return strcpy_safe(dst + used, dst_size - used, src);
}

int snprintf_safe(char* dst, size_t dst_size, const char* format, ...) {
    if (dst == nullptr || dst_size == 0 || format == nullptr) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    const int rc = std::vsnprintf(dst, dst_size, format, args);
    va_end(args);
    dst[dst_size - 1] = '\0';
    // A cut shows as a result of dst_size or more, not as ERANGE.
    return rc;
}

int memcpy_safe(void* dst, size_t dst_size, const void* src, size_t count) {
    // Comes before the pointer checks, so an empty copy succeeds even with null pointers.
    if (count == 0) {
        return 0;
    }
    if (dst == nullptr || src == nullptr) {
        return EINVAL;
    }
    if (count > dst_size) {
        return ERANGE;
    }
    std::memmove(dst, src, count);
    return 0;
}

int wcsncpy_safe(wchar_t* dst, size_t dst_count, const wchar_t* src, size_t count) {
    if (dst == nullptr || dst_count == 0) {
        return EINVAL;
    }
    if (src == nullptr) {
        dst[0] = L'\0';
        return EINVAL;
    }
    size_t len = 0;
    while (len < count && src[len] != L'\0') {
        ++len;
    }
    const size_t n = len < dst_count ? len : dst_count - 1;
    std::wmemcpy(dst, src, n);
    dst[n] = L'\0';
    return n == len ? 0 : ERANGE;
}

int wcscpy_safe(wchar_t* dst, size_t dst_count, const wchar_t* src) {
    return wcsncpy_safe(dst, dst_count, src, src == nullptr ? 0 : std::wcslen(src));
}

int wcs_to_utf8_malloced(const wchar_t* text, char** utf8) {
    if (utf8 == nullptr) {
        return EINVAL;
    }
    *utf8 = nullptr;
    if (text == nullptr) {
        return EINVAL;
    }
    std::string out;
    try {
        for (const wchar_t* p = text; *p != L'\0'; ++p) {
            const auto c = static_cast<char32_t>(*p);
            // Each wchar_t is taken as a whole code point, so a surrogate pair is refused, not
            // joined.
            if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
                return EILSEQ;
            }
            appendUtf8(out, c);
        }
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    char* copy = static_cast<char*>(std::malloc(out.size() + 1));
    if (copy == nullptr) {
        return ENOMEM;
    }
    std::memcpy(copy, out.c_str(), out.size() + 1);
    *utf8 = copy;
    return 0;
}

int fopen_safe(FILE** file, const char* path, const char* mode) {
    if (file == nullptr) {
        return EINVAL;
    }
    *file = nullptr;
    if (path == nullptr || mode == nullptr) {
        return EINVAL;
    }
    // Cleared so that an older errno is not reported; if fopen fails without setting it, EIO keeps
    // the result nonzero.
    errno = 0;
    *file = std::fopen(path, mode);
    return *file != nullptr ? 0 : (errno != 0 ? errno : EIO);
}

}  // extern "C"
