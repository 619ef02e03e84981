// Side files of a sampling run that the trace generator merges into the
// trace: the wall-clock marker file (a marker file pairing the driver's time
// stamps with elapsed wall-clock time, written by a thread every interval),
// the user marker files (marker definitions, marks, thread names) and the
// VM trace files (virtual-to-physical CPU map, VM switches).
//
// User marker file "<seed>user.mrk": records of a u32 type and a body:
//   4 definition (144 bytes): u32 id, u32 name length with terminator, 136-byte name
//   2 mark (24 bytes): u32 kind, u32 marker id, u64 time stamp, u64 0
//   8 thread name (160 bytes): u32 name length + 1, u32 0, u64 pid, u64 tid,
//     u64 time stamp, 120-byte name, u32 extra, u32 0
// VM trace files "<seed>cmap.txt" (32-byte records), "<seed>vmsw.txt" (40-byte).
#pragma once

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KAP_MARKER_NAME_SIZE 256u
#define KAP_MARKER_INVALID_ID 0xFFFFFFFFu

// Nonzero when VM-switch records exist (set only by callers outside the collector).
extern uint32_t vmswitch_trace_present;

typedef struct WCLK_STREAM_CONTEXT WCLK_STREAM_CONTEXT;

// Opens one wall-clock marker file per target and starts the thread that
// appends a record every interval_ms. veneer_handle: the driver-abstraction
// library (GKW handle); when not valid, "libveneer.so" is opened.
uint32_t WCLK_STREAM_Setup(uint32_t interval_ms, uint32_t target_count, wchar_t* const* file_names,
                           void* veneer_handle, void* unused, WCLK_STREAM_CONTEXT** context);
// Stops the thread, finishes and closes the files, frees the context.
uint32_t WCLK_STREAM_Stop(WCLK_STREAM_CONTEXT* context);
void* WCLK_STREAM_thread(void* context);

// seed_names: target_count texts of 256 bytes.
uint32_t MARKER_Init(uint32_t target_count, const char (*seed_names)[KAP_MARKER_NAME_SIZE]);
uint32_t MARKER_Create_Marker(const char* name);
uint32_t MARKER_Mark(uint32_t marker_id, uint32_t mark_kind, uint32_t target_count, const uint64_t* time_stamps);
uint32_t MARKER_Set_Thread_Name(const char* name, uint32_t target_count, const uint64_t* time_stamps,
                                uint64_t process_id, uint64_t thread_id, uint32_t extra);
uint32_t MARKER_Get_Marker_ID(const char* name);
void MARKER_Cleanup(void);

uint32_t VMTRACE_CPUMAP_Init(const char* seed);
uint32_t VMTRACE_VMSWITCH_Init(const char* seed);
uint32_t VMTRACE_CPUMAP_Add(const void* record32);
uint32_t VMTRACE_VMSWITCH_Add(const void* record40);
void VMTRACE_CPUMAP_Cleanup(void);
void VMTRACE_VMSWITCH_Cleanup(void);

#ifdef __cplusplus
}
#endif
