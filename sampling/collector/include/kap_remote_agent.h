// Remote-agent record (5,360 bytes): what the driver-abstraction library
// learns about a remote target when it opens its driver, read by the
// collector for the run (CPU count, OS entries, flags) and the trace (OS
// texts, reference frequency). Filled by VENEER_Open_Driver_Target.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KAP_REMOTE_MAX_OS 16u

// Flag byte: the target already holds a collection; it was an advanced
// hotspot collection; LBRs were not captured (two bits); full PEBS was not
// captured.
#define KAP_REMOTE_ALREADY_COLLECTED 0x01u
#define KAP_REMOTE_HOTSPOT_DONE 0x02u
#define KAP_REMOTE_NO_LBR_A 0x04u
#define KAP_REMOTE_NO_LBR_B 0x08u
#define KAP_REMOTE_NO_FULL_PEBS 0x10u

typedef struct KAP_REMOTE_OS {  // 264 bytes
    uint32_t os_id;
    uint32_t os_family;
    char sysname[64];
    char release[64];
    char version[128];
} KAP_REMOTE_OS;

typedef struct KAP_REMOTE_AGENT {
    uint32_t os_count;          // entries of os[] that count
    uint32_t cpu_count;         // processors of the target
    uint8_t flags;              // KAP_REMOTE_* bits
    uint8_t reserved9[7];
    uint32_t cpu_id[3];         // CPU identification words for the platform look-up
    uint32_t reserved28;
    uint64_t reference_frequency;  // Hz, 0 when unknown
    char os_text[256];          // the target's OS as one line
    KAP_REMOTE_OS os[KAP_REMOTE_MAX_OS];
    uint8_t reserved[840];
} KAP_REMOTE_AGENT;

#ifdef __cplusplus
}
static_assert(sizeof(KAP_REMOTE_OS) == 264, "remote OS entry is 264 bytes");
static_assert(offsetof(KAP_REMOTE_AGENT, os_text) == 40 && offsetof(KAP_REMOTE_AGENT, os) == 296,
              "remote-agent record layout");
static_assert(sizeof(KAP_REMOTE_AGENT) == 5360, "remote-agent record is 5,360 bytes");
#endif
