// Sampling utility library (stand-in): levelled logging and the bounded
// string helpers every library of the sampling family copies through.
// Bounded helpers always leave the destination terminated; they return 0,
// or a nonzero code when the source did not fit (the copy is then cut).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// Level words: the top four bits give the severity (0x8 error, 0x4 warning,
// 0x2 verbose information, 0x1 information and trace). A line is formatted
// without the heap unless it is longer than 1023 characters; when memory for
// such a line runs out it goes out cut to that length. Logging never throws.
void LOGIT_A(unsigned int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Receives every formatted log line. Without a sink, lines go to the file
// named by SAMPUTIL_LOG ("stderr" for standard error) or nowhere.
typedef void (*samputil_log_sink)(unsigned int level, const char* line, void* context);
void SAMPUTIL_Set_Log_Sink(samputil_log_sink sink, void* context);

int strcpy_safe(char* dst, size_t dst_size, const char* src);
int strncpy_safe(char* dst, size_t dst_size, const char* src, size_t count);
int strcat_safe(char* dst, size_t dst_size, const char* src);
// Returns what vsnprintf returns; the output is cut to dst_size - 1 characters.
int snprintf_safe(char* dst, size_t dst_size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Copies nothing and returns nonzero when count exceeds dst_size.
int memcpy_safe(void* dst, size_t dst_size, const void* src, size_t count);
int wcscpy_safe(wchar_t* dst, size_t dst_count, const wchar_t* src);
int wcsncpy_safe(wchar_t* dst, size_t dst_count, const wchar_t* src, size_t count);

// Converts a wide text to a malloc'd UTF-8 text (caller frees). 0 on success,
// EILSEQ for a text that is not Unicode, ENOMEM when memory runs out.
int wcs_to_utf8_malloced(const wchar_t* text, char** utf8);
// fopen with the result through an out pointer; 0, or errno with *file NULL.
int fopen_safe(FILE** file, const char* path, const char* mode);

#ifdef __cplusplus
}
#endif
