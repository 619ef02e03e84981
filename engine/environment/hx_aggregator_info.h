// The 22-byte record of one telemetry endpoint as the kernel driver reports it
// (and as the user-space discovery fills it).
#pragma once

#include <cstdint>

#pragma pack(push, 1)
struct _hx_aggregator_info {
    uint64_t reserved0;     // 0 when filled in user space
    uint32_t guid;          // layout GUID
    uint32_t size;          // endpoint size in bytes
    uint16_t endpointId;    // n of the endpoint directory telem<n>
    uint16_t pciLocation;   // bus bits 0-7, device bits 8-12, function bits 13-15
    uint16_t reserved1;     // 0 when filled in user space
};
#pragma pack(pop)

static_assert(sizeof(_hx_aggregator_info) == 22, "endpoint record is 22 bytes");
