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
#define GKW_FILE_READ 1u
#define GKW_FILE_CREATE 0x10000000u      // create or truncate for writing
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

#ifdef __cplusplus
}
#endif
