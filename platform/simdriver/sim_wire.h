// The simulated driver's own reading and writing of the driver's byte layouts:
// request numbers, the ioctl argument block, the configuration buffers and I/O
// descriptors of each driver version, and the replies and records it writes.
// Written from the layouts themselves rather than from the engine's structures,
// so that a layout mistake in the engine shows up against the simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hxsim {
namespace wire {

constexpr uint64_t version(uint64_t major, uint64_t minor, uint64_t patch) {
    return major << 32 | minor << 16 | patch;
}

// Requests ('d' type, 8-byte size field).
constexpr uint32_t c_driverInfo = 0x40086401;
constexpr uint32_t c_command = 0xC0086402;
constexpr uint32_t c_legacyCommand = 0x40086402;
constexpr uint32_t c_poll = 0x00006403;
constexpr uint32_t c_immediate = 0xC0086404;
constexpr uint32_t c_version = 0x80086407;
constexpr uint32_t c_nameIds = 0x80086408;  // + kind 0, 1, 2
constexpr uint32_t c_topologyChanges = 0x8008640B;
constexpr uint32_t c_continuousSetup = 0x4008640C;
constexpr uint32_t c_continuousData = 0x4008640D;
constexpr uint32_t c_telemetryBars = 0x4008640E;
constexpr uint32_t c_aggregators = 0x8008640F;
constexpr uint32_t c_intervalUs = 0x40086411;

constexpr uint32_t c_start = 1, c_stop = 2;
constexpr size_t c_recordHeader = 15;
constexpr size_t c_topologyReply = 4096, c_topologyRecord = 18;
constexpr size_t c_aggregatorRecord = 22, c_maxAggregators = 256;

// Little-endian fields.
inline uint64_t get(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}
inline void put(uint8_t* p, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void append(std::vector<uint8_t>& out, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The 24-byte argument block: u32 input length, u32 output length, u64 input and output addresses.
struct IoctlBlock {
    const uint8_t* in = nullptr;
    uint32_t inLength = 0;
    uint8_t* out = nullptr;
    uint32_t outLength = 0;
};
IoctlBlock readIoctlBlock(const void* block);

// The layout a driver version reads: the message buffer's top (count, and the
// polling interval from 2.2.0), each message's header (29 bytes, 27 up to 2.6.0,
// without the own interval) and each I/O descriptor (58 bytes from 2.15.0, 50
// above 2.3.1, 42 at 2.3.1, 30 before; the short ones keep their first bytes and
// end with the 8-byte value to write, without a mask).
struct Layout {
    size_t top;
    size_t header;
    size_t descriptor;
};
Layout layoutOf(uint64_t driverVersion);

// One I/O descriptor as read: collector id, access (0 read, 1 write, 2 masked
// write), size, the address bytes (record offsets 6 up to the value) and the value and mask.
struct Descriptor {
    uint16_t collector = 0;
    uint16_t access = 0;
    uint16_t size = 0;
    uint8_t address[36] = {};
    uint64_t value = 0;
    uint64_t mask = ~uint64_t{0};

    // A field of the address bytes at record offset `offset`; 0 where the layout had no room.
    uint64_t field(size_t offset, size_t width) const { return get(address + (offset - 6), width); }
};
Descriptor readDescriptor(const uint8_t* p, size_t layoutSize);

// One configured message: its header fields and descriptors.
struct MessageConfig {
    uint64_t tracepoints = 0;
    uint64_t notifiers = 0;
    uint16_t cpu = 0xFFFF;
    uint8_t pluginId = 0, metricId = 0, msgId = 0;
    uint8_t triggers = 0;
    uint16_t intervalMs = 0;
    std::vector<Descriptor> descriptors;
};
// Reads the header and descriptors of one message at `p` (`length` bytes left);
// the bytes it took, or 0 when they do not fit.
size_t readMessage(const uint8_t* p, size_t length, const Layout& layout, MessageConfig& out);

// Record header: u64 time stamp, u16 CPU, u8 plug-in, metric and message ids, u16 payload length.
void appendRecord(std::vector<uint8_t>& out, uint64_t stamp, uint16_t cpu, const MessageConfig& m,
                  const std::vector<uint8_t>& payload);

}  // namespace wire
}  // namespace hxsim
