// The raw record of the driver's stream, result-file sections and record
// buffers: a 15-byte little-endian header {u64 time stamp; u16 CPU; u8 plug-in
// id; u8 metric id; u8 message id; u16 payload length} followed by the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugins/hx_driver_msg.h"

namespace pwr {

constexpr size_t c_recordHeaderSize = 15;
constexpr size_t c_maxRecordSize = c_recordHeaderSize + 0xFFFF;

// Writes the 15 header bytes of `msg` to `out`.
void encodeRecordHeader(const hx_driver_msg& msg, uint8_t* out);
// Reads 15 header bytes into `msg` (payload not touched).
void decodeRecordHeader(const uint8_t* in, hx_driver_msg& msg);
// Appends the record in its stored form (header and payload) to `out`.
void appendRecord(std::vector<uint8_t>& out, uint64_t tsc, uint16_t cpu, uint8_t pluginId, uint8_t metricId,
                  uint8_t msgId, const uint8_t* payload, uint16_t payloadLength);

}  // namespace pwr
