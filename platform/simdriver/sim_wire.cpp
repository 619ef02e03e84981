/*
 * Decodes the driver's ioctl argument block and configuration messages from raw bytes, and encodes
 * sample records. The layout picked from the driver version sets the header and descriptor sizes
 * that message reading steps by, and each descriptor is then decoded by its size alone. The
 * functions keep no state, so one buffer must be read with one layout throughout.
 */
#include "simdriver/sim_wire.h"

#include <algorithm>
#include <cstring>

namespace hxsim {
namespace wire {

IoctlBlock readIoctlBlock(const void* block) {
    const auto* b = static_cast<const uint8_t*>(block);
    IoctlBlock out;
    out.inLength = static_cast<uint32_t>(get(b, 4));
    out.outLength = static_cast<uint32_t>(get(b + 4, 4));
    out.in = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(get(b + 8, 8)));
    out.out = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(get(b + 16, 8)));
    // A null address forces its length to 0, so a caller's length check also covers an absent
    // buffer.
    if (out.in == nullptr) out.inLength = 0;
    if (out.out == nullptr) out.outLength = 0;
    return out;
}

Layout layoutOf(uint64_t driverVersion) {
    Layout layout{};
    layout.top = driverVersion >= version(2, 2, 0) ? 4 : 2;
    layout.header = driverVersion > version(2, 6, 0) ? 29 : 27;
    if (driverVersion >= version(2, 15, 0)) {
        layout.descriptor = 58;
    } else if (driverVersion > version(2, 3, 1)) {
        layout.descriptor = 50;
    } else if (driverVersion == version(2, 3, 1)) {
        layout.descriptor = 42;
    } else {
        layout.descriptor = 30;
    }
    return layout;
}

Descriptor readDescriptor(const uint8_t* p, size_t layoutSize) {
    Descriptor d;
    d.collector = static_cast<uint16_t>(get(p, 2));
    d.access = static_cast<uint16_t>(get(p + 2, 2));
    d.size = static_cast<uint16_t>(get(p + 4, 2));
    // The address bytes run from offset 6 up to the value to write.
    const size_t valueAt = layoutSize == 58 ? 42 : layoutSize - 8;
    // A 30-byte descriptor has its value at 22 and so 16 address bytes; 50 and 58 bytes both give
    // 36, which fills the array.
    std::memcpy(d.address, p + 6, valueAt - 6);
    d.value = get(p + valueAt, 8);
    if (layoutSize == 58) d.mask = get(p + 50, 8);
    return d;
}

size_t readMessage(const uint8_t* p, size_t length, const Layout& layout, MessageConfig& m) {
    if (length < layout.header) return 0;
    m.tracepoints = get(p, 8);
    m.notifiers = get(p + 8, 8);
    m.cpu = static_cast<uint16_t>(get(p + 16, 2));
    m.pluginId = p[18];
    m.metricId = p[20];
    m.msgId = p[22];
    const size_t count = get(p + 24, 2);
    m.triggers = p[26];
    m.intervalMs = layout.header == 29 ? static_cast<uint16_t>(get(p + 27, 2)) : 0;
    // The header fields are already stored when this fails, so m is only usable on a nonzero
    // result. With a 29-byte header and 58-byte descriptors, a count of 2 needs 145 bytes.
    if ((length - layout.header) / layout.descriptor < count) return 0;
    m.descriptors.clear();
    for (size_t i = 0; i < count; ++i) {
        m.descriptors.push_back(readDescriptor(p + layout.header + i * layout.descriptor, layout.descriptor));
    }
    return layout.header + count * layout.descriptor;
}

void appendRecord(std::vector<uint8_t>& out, uint64_t stamp, uint16_t cpu, const MessageConfig& m,
                  const std::vector<uint8_t>& payload) {
    append(out, stamp, 8);
    append(out, cpu, 2);
    out.push_back(m.pluginId);
    out.push_back(m.metricId);
    out.push_back(m.msgId);
    // The length field has two bytes, so a longer payload is cut to what the field can state.
    const size_t length = std::min<size_t>(payload.size(), 0xFFFF);
    append(out, length, 2);
    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<long>(length));
}

}  // namespace wire
}  // namespace hxsim
