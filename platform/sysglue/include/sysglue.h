// OS-interface library (stand-in): dynamic libraries, the collector's base
// directory and plain file access for the sampling collector. Handles are
// pointers; a handle of all ones means failure.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* GKW_HANDLE;
#define GKW_INVALID_HANDLE ((GKW_HANDLE)(intptr_t)-1)

// File open modes.
#define GKW_FILE_READ 1u                 // a file the user named: a regular file, a pipe or a FIFO
#define GKW_FILE_CREATE 0x10000000u      // create anew for writing (an old file is replaced, links are not followed)
#define GKW_FILE_APPEND_LOG 0x10000002u  // create or append

// mode 2 = resolve every symbol at once.
GKW_HANDLE GKW_DLL_Open(const char* name, unsigned int mode);
GKW_HANDLE GKW_DLL_Open_Ignore_Error(const char* name, unsigned int mode, unsigned int quiet);
void* GKW_DLL_Sym(GKW_HANDLE handle, const char* name);
void* GKW_DLL_Sym_No_Warning(GKW_HANDLE handle, const char* name);
int GKW_DLL_Close(GKW_HANDLE handle);

// Time-stamp counter frequency in Hz; 0 when unknown.
uint64_t GKW_Get_Freq(void);

// 0 and buffer = the value of env_name when it is set and not empty, else
// the directory of the module that holds address.
unsigned int GKW_Get_Base_Path(GKW_HANDLE handle, const void* address, char* buffer, unsigned int size,
                               const char* env_name);
// 0 when path names a directory.
unsigned int GKW_Check_Valid_Directory(const char* path);

GKW_HANDLE GKW_File_Open(const char* name, unsigned int mode);
unsigned int GKW_File_Read(GKW_HANDLE file, void* buffer, unsigned int size, unsigned int* read);
unsigned int GKW_Write(GKW_HANDLE file, const void* buffer, unsigned int size, unsigned int* written);
unsigned int GKW_File_Close(GKW_HANDLE file, unsigned int flags);

// Files of a run's temporary directory (sysglue_files.cpp).
void GKW_Sleep(unsigned int milliseconds);
// 0 when the file exists.
unsigned int GKW_Check_File_Exists(const char* name);
// Copies source onto destination (created anew, 0600); 0 or an errno value.
unsigned int GKW_Copy_File(const char* destination, const char* source);

// Context-switch sideband of a run (sysglue_sideband.cpp). Per CPU the
// driver writes "<seed><cpu>_sideband.txt", 40-byte records: u32 CPU, u32
// kind, u64 time stamp, u32 process id, u32 thread id (of the task switched
// in), 16 more bytes. A sample record's thread id (u32 at 28) and process id
// (u32 at 32) are patched from the last switch at or before its time stamp
// (u64 at 40).
#define GKW_SIDEBAND_RECORD_SIZE 40u
// Nonzero when the selected CPUs' sideband files were read.
unsigned int GKW_Open_Sideband_Context(unsigned int num_cpus, const unsigned char* cpu_mask, const char* seed,
                                       unsigned int context_switch_support, const unsigned int* record_sizes,
                                       const unsigned short* record_ids);
void GKW_Patch_Sideband_Sample(unsigned int cpu, void* record, unsigned int context_switch_support);
void GKW_Close_Sideband_Context(unsigned int num_cpus, const unsigned char* cpu_mask);
// Removes the run's sideband files ("<seed><cpu>_sideband.txt") and map file.
void GKW_Remove_Sideband_Mapfile(unsigned int num_cpus, const char* seed);

#ifdef __cplusplus
}
#endif
