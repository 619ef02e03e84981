// Marker library: marker streams of sampling traces (thread, wall-clock,
// text and id markers), written into and read from trace files through the
// trace-file library. C interface; no global state, no threads.
#pragma once

#include <stdint.h>
#include <wchar.h>

#include "qdrw.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct plxk_handle* PLXK_HANDLE;

#define PLXK_MAX_STREAMS 50u
#define PLXK_NAME_CHARS 24u

// Stream kinds.
#define PLXK_KIND_THREAD 1u
#define PLXK_KIND_WALLCLOCK 2u
#define PLXK_KIND_TEXT 3u
#define PLXK_KIND_ID 4u

// Result codes (QDRW codes are passed back unchanged).
#define PLXK_E_NOMEM 26u
#define PLXK_E_NOT_IMPLEMENTED 73u
#define PLXK_E_TOO_MANY_STREAMS 115u
#define PLXK_E_NO_STREAM_TYPE 116u
#define PLXK_E_KIND 117u
#define PLXK_E_LAYOUT 118u
#define PLXK_E_TYPED 119u
#define PLXK_E_NO_STREAM 120u
#define PLXK_E_WRONG_KIND 121u
#define PLXK_E_NO_MARKER_STREAM 122u
#define PLXK_E_INVALID 123u
#define PLXK_E_HANDLE 132u

// Stream kind written into a marker stream's stream information.
#define PLXK_STREAM_INFO_KIND 3u

// Marker-stream description, stored as the stream's user-defined data.
typedef struct PLXK_DESC {
    uint32_t id;
    uint32_t kind;
    uint32_t layout1;  // 7
    uint32_t layout2;  // 6
    uint64_t start_wallclock;
    wchar_t name[PLXK_NAME_CHARS];
} PLXK_DESC;

typedef unsigned int (*PLXK_MARKER_CALLBACK)(const PLXK_DESC* descriptions, unsigned int count, void* user);
typedef unsigned int (*PLXK_DATA_CALLBACK)(const void* records, unsigned int bytes, unsigned int count, void* user);

// A child forked while another thread of the process is inside a PLXK_* call may
// call only async-signal-safe functions until it calls exec, and ends with _exit:
// its exit() or a return from main can wait for ever on a lock that thread held at
// the fork, or crash in a destructor of state that thread was changing, and its own
// PLXK_* (or QDRW_*) calls can meet that state half changed.
unsigned int PLXK_open(PLXK_HANDLE* handle, const wchar_t* path, unsigned int mode);
unsigned int PLXK_open_via_qdrw(PLXK_HANDLE* handle, QDRW_HANDLE trace);
unsigned int PLXK_close(PLXK_HANDLE handle);
unsigned int PLXK_create(PLXK_HANDLE handle, unsigned int id, const wchar_t* name);
unsigned int PLXK_set_type(PLXK_HANDLE handle, unsigned int id, unsigned int kind, unsigned int layout1,
                           unsigned int layout2);
unsigned int PLXK_set_start_wallclock(PLXK_HANDLE handle, unsigned int id, uint64_t wallclock);
unsigned int PLXK_add_markers(PLXK_HANDLE handle, unsigned int id, unsigned int bytes, unsigned int count,
                              const void* records);
unsigned int PLXK_add_thread_marker(PLXK_HANDLE handle, unsigned int id, uint64_t thread_id, uint64_t process_id,
                                    const char* thread_name, unsigned int extra, uint64_t reference);
unsigned int PLXK_add_wallclock_marker(PLXK_HANDLE handle, unsigned int id, uint64_t wallclock, unsigned int first,
                                       unsigned int second, uint8_t third, uint64_t reference);
unsigned int PLXK_add_text_marker(PLXK_HANDLE handle, unsigned int id, uint64_t reference, const char* text);
unsigned int PLXK_add_id_marker(PLXK_HANDLE handle, unsigned int id, unsigned int marker_id, const char* text);
unsigned int PLXK_done(PLXK_HANDLE handle, unsigned int id);
unsigned int PLXK_enumerate_markers(PLXK_HANDLE handle, PLXK_MARKER_CALLBACK callback, void* user);
unsigned int PLXK_enumerate_marker_data(PLXK_HANDLE handle, unsigned int id, int n, PLXK_DATA_CALLBACK callback,
                                        void* user);
unsigned int PLXK_add_marker_description(PLXK_HANDLE handle, unsigned int id, const void* description);
unsigned int PLXK_enumerate_marker_description(PLXK_HANDLE handle, unsigned int id, void* callback, void* user);
unsigned int PLXK_get_version(int* major, int* minor);

#ifdef __cplusplus
}
static_assert(sizeof(PLXK_DESC) == 120, "marker-stream description is 120 bytes");
#endif
