// OS-interface library (stand-in), process side: the run's private temporary
// directory, sleeping, spawning and waiting for processes without a shell,
// file times and ticks, and the process-control block that runs the
// collection's control thread and waits for its termination signal.
#pragma once

#include <stdint.h>

#include "sysglue.h"

#ifdef __cplusplus
extern "C" {
#endif

// Control-thread body: the collector's callback-table entry 0.
typedef unsigned int (*GKW_CONTROL_THREAD)(void* termination_handle);

// Creates a private directory (mode 0700) under $TMPDIR (else /tmp) and
// writes its path with a trailing '/' into buffer. 0 on success.
unsigned int GKW_Get_Temp_Directory(char* buffer, unsigned int size);
// Sleeps ms milliseconds; returns early once termination is signalled.
void GKW_PROC_Sleep(unsigned int ms);
unsigned int GKW_Check_Env_Setting(const char* name);

// Starts path with the blank-separated arguments (double quotes group a
// blank-containing argument; no shell is involved). Returns a handle, or
// GKW_INVALID_HANDLE with *os_error set.
GKW_HANDLE GKW_Spawn(const char* path, const char* arguments, int32_t* pid, uint32_t* os_error);
// Starts path with the arguments as they are (a null-terminated vector of
// the arguments after the program's name; null: none), as GKW_Spawn does.
GKW_HANDLE GKW_Spawn_Arguments(const char* path, const char* const* arguments, int32_t* pid, uint32_t* os_error);
// Asks the spawned child to terminate (SIGTERM) and collects it; a child
// still running a few seconds later is killed (SIGKILL). Its exit status
// goes to the address given to the process-control block.
unsigned int GKW_Terminate_Process(GKW_HANDLE process, int32_t pid);
// Waits for the spawned child; its exit status goes to the address given
// to the process-control block. Returns early once termination is signalled
// when interruptible is nonzero.
unsigned int GKW_Wait_For_Child_To_Exit(GKW_HANDLE process, unsigned int interruptible);
unsigned int GKW_Wait_For_Process_To_Exit(uint32_t pid);
void GKW_Close_Handle(GKW_HANDLE process);
// Told of every child GKW_Spawn starts, at once, with its process id and
// program (its file, links resolved): the driver layer learns of a program
// that ends before it would have looked. Null stops the telling.
typedef void (*GKW_SPAWN_WATCH)(int32_t pid, const char* program);
void GKW_PROC_Set_Spawn_Watch(GKW_SPAWN_WATCH watch);

void GKW_PROC_Set_Api_Mode(unsigned int api_mode);
// Runs the control thread registered by the driver layer. Outside API mode
// it blocks until termination is signalled and the thread has ended, then
// returns 0.
unsigned int GKW_Set_Up_Process_Control_Block(uint64_t* exit_status);
void GKW_Signal_Termination(void* handle);
void gkw_Clean_Up_Process_Control_Block(void);
// The driver layer registers the control-thread body here.
void GKW_PROC_Set_Control_Thread(GKW_CONTROL_THREAD body);
// Nonzero once termination has been signalled for the current block.
unsigned int GKW_PROC_Termination_Signalled(void);

// 100 ns units since 1601-01-01, split in two words.
void GKW_Get_FileTime(uint32_t* low, uint32_t* high);
// Millisecond tick count (wraps at 32 bits).
unsigned int GKW_Get_DateTime_And_Tick(void* date_time, uint32_t* tick);

#ifdef __cplusplus
}
#endif
