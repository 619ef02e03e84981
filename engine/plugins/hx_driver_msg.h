// The header of one raw record as the kernel driver and the collectors deliver
// it: timestamp, CPU, the routing ids of plug-in, metric and message, and the
// length of the payload that follows the 15 header bytes.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
struct hx_driver_msg {
    uint64_t tsc;
    uint16_t cpuidx;
    uint8_t pluginId;
    uint8_t metricId;
    uint8_t msgId;
    uint16_t payloadLength;

    const uint8_t* payload() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};
#pragma pack(pop)
static_assert(sizeof(hx_driver_msg) == 15, "raw record header is 15 bytes");
