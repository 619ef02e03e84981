// Trace-file library: reads and writes `.qd7` sampling traces and marker
// files (layout in qdrw/FORMAT.md). Operations take the handle first and
// return an unsigned status, 0 on success. Records handed in are copied
// before the call returns, the wide texts they point at included.
#pragma once

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qdrw_file* QDRW_HANDLE;

// Open modes.
#define QDRW_MODE_READ 1u
#define QDRW_MODE_APPEND 3u   // reopen a finished file to add streams
#define QDRW_MODE_MARKER 6u   // create a marker file
#define QDRW_MODE_CREATE 7u   // create a trace file

// Stream sections.
#define QDRW_STREAM_SECTION_EVENTS 0u
#define QDRW_STREAM_SECTION_DESCRIPTORS 1u
#define QDRW_STREAM_SECTION_DATA 2u
#define QDRW_STREAM_SECTION_USER_DEFINED 3u
#define QDRW_STREAM_SECTION_INFO 4u
#define QDRW_NUM_STREAM_SECTIONS 5u
#define QDRW_NUM_GLOBAL_SECTIONS 9u

// Status codes.
#define QDRW_OK 0u
#define QDRW_E_INVALID 22u        // invalid argument
#define QDRW_E_NOMEM 26u
#define QDRW_E_NULL 36u           // null handle or out pointer
#define QDRW_E_OPEN 44u           // file cannot be opened
#define QDRW_E_NO_SECTION 79u     // the stream has no such section
#define QDRW_E_NEED_BUFFER 103u   // length query answered, no buffer given
#define QDRW_E_WRITE 194u         // short write
#define QDRW_E_FORMAT 7901u       // not a .qd7 file, or a damaged one
#define QDRW_E_STATE 7902u        // operation out of order (section or stream not open)
#define QDRW_E_STREAM 7903u       // no such stream
#define QDRW_E_MODE 7904u         // not allowed in the handle's open mode
#define QDRW_E_READ 7905u         // read failure

// Field description of a record (72 bytes).
typedef struct QDRW_DATA_DESC_ENTRY {
    uint32_t entry_size;   // 72
    uint32_t offset;       // byte offset of the field in the record
    uint16_t type;
    uint16_t sub_type;
    uint32_t size;         // field size in bytes
    uint64_t value;
    uint16_t reserved0;
    uint8_t flag;
    uint8_t reserved1[5];
    wchar_t* name;         // may be null
    uint8_t reserved2[32];
} QDRW_DATA_DESC_ENTRY;

// Stream information (64 bytes).
typedef struct QDRW_STREAM_INFO {
    uint32_t record_size;
    uint32_t duration;
    uint32_t kind;         // 1 sampling, 3 marker stream, ...
    uint32_t flags32;
    uint32_t start_low, start_high, end_low, end_high;
    wchar_t* command_line;
    wchar_t* cpu_mask;
    wchar_t* name;
    uint64_t flags;
} QDRW_STREAM_INFO;

typedef struct QDRW_HOST {      // 24 bytes
    uint32_t reserved;
    uint32_t flags;
    wchar_t* address;
    wchar_t* host_name;
} QDRW_HOST;

typedef struct QDRW_OS {        // 40 bytes
    uint32_t record_size;
    uint32_t type;
    uint64_t reserved0;
    uint32_t reserved1;
    uint32_t value;             // byte 20
    wchar_t* name;
    wchar_t* version;
} QDRW_OS;

typedef struct QDRW_MODULE {    // 144 bytes
    uint8_t head[80];
    wchar_t* path;
    wchar_t* file_name;
    uint8_t tail[48];
} QDRW_MODULE;

typedef struct QDRW_CPUID {     // 24 bytes
    uint32_t leaf;
    uint32_t regs[4];
    uint32_t reserved;
} QDRW_CPUID;

typedef struct QDRW_ARCH {      // 16 bytes
    uint32_t record_size;
    uint16_t family;
    uint16_t num_cpuid;
    QDRW_CPUID* cpuid;
} QDRW_ARCH;

typedef struct QDRW_PER_CPU {   // 64 bytes
    uint8_t head[48];
    uint16_t num_arch;
    uint16_t value50;
    uint32_t value52;
    QDRW_ARCH* arch;
} QDRW_PER_CPU;

typedef struct QDRW_NODE {      // 40 bytes
    uint32_t record_size;
    uint32_t platform_type;
    uint32_t value8;
    uint32_t num_cpus;          // byte 12
    uint8_t head[16];
    QDRW_PER_CPU* cpus;
} QDRW_NODE;

typedef struct QDRW_SYSTEM {    // 48 bytes
    uint32_t record_size;
    uint32_t num_nodes;
    uint8_t head[32];
    QDRW_NODE* nodes;
} QDRW_SYSTEM;

typedef struct QDRW_USER_INFO {
    wchar_t* user_name;
} QDRW_USER_INFO;

typedef unsigned int (*QDRW_ENUM_CALLBACK)(const void* records, unsigned int bytes, unsigned int count,
                                           void* context);
typedef struct QDRW_ENUM_HOLDER {
    QDRW_ENUM_CALLBACK callback;  // returns nonzero to go on, 0 to stop
} QDRW_ENUM_HOLDER;

// A child forked while another thread of the process is inside a QDRW_* call may
// call only async-signal-safe functions until it calls exec, and ends with _exit:
// its exit() or a return from main can wait for ever on a lock that thread held at
// the fork, or crash in a destructor of state that thread was changing, and its own
// QDRW_* calls can meet that state half changed.
unsigned int QDRW_open(QDRW_HANDLE* handle, const wchar_t* path, unsigned int mode);
unsigned int QDRW_close(QDRW_HANDLE handle);
unsigned int QDRW_abort_cleanup_and_close(QDRW_HANDLE handle);
unsigned int QDRW_error_string(unsigned int code, const wchar_t** text);
// No buffer: *count = wide length with terminator, result 103. With a buffer,
// *count is its capacity in wide characters; result 0 (22 when too small).
unsigned int QDRW_convert_utf8_to_wcs(const char* utf8, wchar_t* buffer, unsigned int* count);

unsigned int QDRW_writing_section(QDRW_HANDLE handle, unsigned int section);
unsigned int QDRW_done_section(QDRW_HANDLE handle, unsigned int section);
unsigned int QDRW_writing_stream(QDRW_HANDLE handle, unsigned int stream);
unsigned int QDRW_done_stream(QDRW_HANDLE handle, unsigned int stream);
unsigned int QDRW_writing_stream_section(QDRW_HANDLE handle, unsigned int stream, unsigned int section);
unsigned int QDRW_done_stream_section(QDRW_HANDLE handle, unsigned int stream, unsigned int section);
unsigned int QDRW_get_number_data_streams(QDRW_HANDLE handle, unsigned int* count);

unsigned int QDRW_add_data_descriptor_entry(QDRW_HANDLE handle, unsigned int stream,
                                            const QDRW_DATA_DESC_ENTRY* entry);
unsigned int QDRW_add_global_section_descriptor(QDRW_HANDLE handle, unsigned int section,
                                                const QDRW_DATA_DESC_ENTRY* entries, unsigned int count);
unsigned int QDRW_add_data(QDRW_HANDLE handle, unsigned int stream, unsigned int bytes, const void* data);
unsigned int QDRW_add_data_from_file(QDRW_HANDLE handle, unsigned int stream, const wchar_t* path);
unsigned int QDRW_add_events_from_file(QDRW_HANDLE handle, unsigned int stream, const wchar_t* path,
                                       unsigned int count);
unsigned int QDRW_add_module(QDRW_HANDLE handle, const QDRW_MODULE* module);
unsigned int QDRW_add_auxiliary_data(QDRW_HANDLE handle, const void* record48);
unsigned int QDRW_set_system(QDRW_HANDLE handle, const QDRW_SYSTEM* system);
unsigned int QDRW_set_host(QDRW_HANDLE handle, const QDRW_HOST* host);
unsigned int QDRW_set_os(QDRW_HANDLE handle, unsigned int count, const QDRW_OS* records);
unsigned int QDRW_set_application(QDRW_HANDLE handle, const void* record32);
unsigned int QDRW_set_version_info(QDRW_HANDLE handle, const void* record16);
unsigned int QDRW_set_platform_type(QDRW_NODE* node, unsigned int platform_type);
unsigned int QDRW_set_stream_info(QDRW_HANDLE handle, unsigned int stream, const QDRW_STREAM_INFO* info);
unsigned int QDRW_set_uncore_info(QDRW_HANDLE handle, unsigned int stream, unsigned int read_timer_ms,
                                  unsigned int multiplexing_factor);
unsigned int QDRW_set_lbr_info(QDRW_HANDLE handle, unsigned int stream, unsigned int kind);
// The LBR filter value programmed for the stream's samples (0: none).
unsigned int QDRW_set_lbr_filter_info(QDRW_HANDLE handle, unsigned int stream, uint64_t filter);
unsigned int QDRW_set_user_info(QDRW_HANDLE handle, unsigned int stream, const QDRW_USER_INFO* info);
unsigned int QDRW_set_user_defined_stream(QDRW_HANDLE handle, unsigned int stream, unsigned int size,
                                          const void* data);
// Copies the stream's user-defined bytes (at most size) into data; *returned
// (may be null) receives how many were kept.
unsigned int QDRW_get_user_defined_stream(QDRW_HANDLE handle, unsigned int stream, unsigned int size,
                                          void* data, unsigned int* returned);

unsigned int QDRW_reading_stream(QDRW_HANDLE handle, unsigned int stream);
unsigned int QDRW_reading_stream_section(QDRW_HANDLE handle, unsigned int stream, unsigned int section);
// The wide texts of the copied record stay owned by the handle until close.
unsigned int QDRW_get_stream_info(QDRW_HANDLE handle, unsigned int stream, unsigned int size,
                                  QDRW_STREAM_INFO* info, unsigned int* returned);
// Hands the stream's records to the holder's callback in blocks of whole
// records: at most 64 KiB of them (one record when a record is larger), and
// at most n records per block when n > 0.
unsigned int QDRW_enumerate_data(QDRW_HANDLE handle, unsigned int stream, const QDRW_ENUM_HOLDER* holder,
                                 void* context, int n);

#ifdef __cplusplus
}

static_assert(sizeof(QDRW_DATA_DESC_ENTRY) == 72, "descriptor entry is 72 bytes");
static_assert(sizeof(QDRW_STREAM_INFO) == 64, "stream information is 64 bytes");
static_assert(sizeof(QDRW_HOST) == 24, "host record is 24 bytes");
static_assert(sizeof(QDRW_OS) == 40, "OS record is 40 bytes");
static_assert(sizeof(QDRW_MODULE) == 144, "module record is 144 bytes");
static_assert(sizeof(QDRW_CPUID) == 24 && sizeof(QDRW_ARCH) == 16, "CPUID and architecture records");
static_assert(sizeof(QDRW_PER_CPU) == 64 && sizeof(QDRW_NODE) == 40 && sizeof(QDRW_SYSTEM) == 48,
              "system records");
#endif
