// Wire formats of the engine's kernel driver: version numbers and the layout
// thresholds that depend on them, request numbers, the 24-byte ioctl argument
// block, the driver-information buffer with its per-version layouts, and the
// name-id and telemetry-aggregator replies. Everything is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "environment/hx_aggregator_info.h"

namespace pwr {

// Version: major in bits 32-47, minor in bits 16-31, patch in bits 0-15.
constexpr uint64_t driverVersion(uint64_t major, uint64_t minor, uint64_t patch) {
    return (major << 32) | (minor << 16) | patch;
}
// "major.minor.patch" in decimal.
std::string driverVersionText(uint64_t version);

namespace driver {

// Layout and feature thresholds (whole-value comparisons).
constexpr uint64_t c_commandWithCountsFrom = driverVersion(2, 0, 1);
constexpr uint64_t c_pollingIntervalFrom = driverVersion(2, 2, 0);
constexpr uint64_t c_descriptor42At = driverVersion(2, 3, 1);
constexpr uint64_t c_nanoClockFrom = driverVersion(2, 4, 0);
constexpr uint64_t c_shortHeaderUpTo = driverVersion(2, 6, 0);
constexpr uint64_t c_continuousFrom = driverVersion(2, 7, 0);
constexpr uint64_t c_aggregatorListFrom = driverVersion(2, 13, 0);
constexpr uint64_t c_fullDescriptorFrom = driverVersion(2, 15, 0);
constexpr uint64_t c_intervalUsAbove = driverVersion(2, 16, 11);

// Request numbers (Linux ioctl encoding, type 'd', size field 8).
constexpr uint32_t c_reqDriverInfo = 0x40086401;
constexpr uint32_t c_reqCommand = 0xC0086402;
constexpr uint32_t c_reqLegacyCommand = 0x40086402;
constexpr uint32_t c_reqPoll = 0x00006403;
constexpr uint32_t c_reqImmediate = 0xC0086404;
constexpr uint32_t c_reqVersion = 0x80086407;
constexpr uint32_t c_reqNameIds = 0x80086408;  // + name-id kind
constexpr uint32_t c_reqTopologyChanges = 0x8008640B;
constexpr uint32_t c_reqContinuousSetup = 0x4008640C;
constexpr uint32_t c_reqContinuousData = 0x4008640D;
constexpr uint32_t c_reqTelemetryBars = 0x4008640E;
constexpr uint32_t c_reqAggregators = 0x8008640F;
constexpr uint32_t c_reqIntervalUs = 0x40086411;

// Collection command codes of the command request.
constexpr uint32_t c_cmdStart = 1;
constexpr uint32_t c_cmdStop = 2;

constexpr size_t c_ioctlArgSize = 24;
constexpr size_t c_nameIdReplySize = 65536;
constexpr size_t c_aggregatorRecordSize = 22;
constexpr size_t c_maxAggregators = 256;
constexpr size_t c_aggregatorReplySize = 4 + c_maxAggregators * c_aggregatorRecordSize;
constexpr size_t c_topologyReplySize = 4096;
constexpr size_t c_topologyRecordSize = 18;
constexpr size_t c_driverInfoHeaderSize = 29;
constexpr size_t c_descriptorCountOffset = 24;

// Header length and I/O descriptor length of the driver-information buffer a driver takes.
size_t driverInfoHeaderSize(uint64_t version);
size_t ioDescriptorSize(uint64_t version);

// Rewrites a buffer of the current layout (29-byte header, 58-byte descriptors) into the
// layout of `version`; false (buffer unchanged) when it is shorter than the header or
// holds fewer descriptor bytes than its count says.
bool translateDriverInterfaceBuffer(std::vector<char>& buffer, uint64_t version);

}  // namespace driver

// hx_driver_ioctl_arg: {u32 input length; u32 output length; u64 input address; u64 output address}.
struct DriverIoctlArg {
    uint32_t inLength = 0;
    uint32_t outLength = 0;
    uint64_t inAddress = 0;
    uint64_t outAddress = 0;

    // A pair is filled only when both its address and its length are non-zero.
    static DriverIoctlArg make(const void* in, unsigned long inLength, void* out, unsigned long outLength);
    void encode(uint8_t* out) const;
    static DriverIoctlArg decode(const uint8_t* in);
};

enum hx_name_id_type { HX_NAME_ID_TRACEPOINT = 0, HX_NAME_ID_NOTIFIER = 1, HX_NAME_ID_COLLECTOR = 2 };

// One name-id record {u16 id; u16 kind; u16 name length (with its NUL); name}.
struct NameIdRecord {
    uint16_t id = 0;
    uint16_t kind = 0;
    std::string name;
};

// Walks a name-id reply: {u16 count; 2 bytes; records}. Each record must lie inside
// `length` and its name must end in a NUL inside its stated length.
class NameIdReplyReader {
public:
    NameIdReplyReader(const uint8_t* reply, size_t length);
    uint16_t count() const { return m_count; }
    // False at the end (after `count` records) or, with malformed() set, at a bad record.
    bool next(NameIdRecord& record);
    bool malformed() const { return m_malformed; }

private:
    const uint8_t* m_reply;
    size_t m_length;
    size_t m_offset = 4;
    uint16_t m_count = 0;
    uint16_t m_read = 0;
    bool m_malformed = false;
};

std::vector<uint8_t> encodeNameIdReply(const std::vector<NameIdRecord>& records);

// The 22-byte endpoint record, field by field.
void encodeAggregatorRecord(const _hx_aggregator_info& info, uint8_t* out);
_hx_aggregator_info decodeAggregatorRecord(const uint8_t* in);

}  // namespace pwr
