// PMU reservation service (stand-in). 0 = success.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QIX_NOT_RESERVED 164u

unsigned int QIX_Connect(void);
unsigned int QIX_Disconnect(void);
unsigned int QIX_PMU_Reserve_All(void);
unsigned int QIX_PMU_Unreserve(void);
// 32-byte record: u32 at 24 is 0 when no process holds the PMU.
unsigned int QIX_Get_Status(void* record);
// The service's version word (byte 0 major, byte 1 minor, bits 16-31 patch)
// from the information record QIX_Connect filled; 0 before a connection.
uint32_t QIX_Get_Version(void);

#ifdef __cplusplus
}
#endif
