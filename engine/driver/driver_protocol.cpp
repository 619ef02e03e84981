/*
 * Encodes and decodes the driver's wire formats field by field at fixed offsets, so the host's
 * struct padding and byte order have no part in them. The version functions give the header and
 * descriptor sizes by which translateDriverInterfaceBuffer shortens a buffer for older drivers.
 * Name-id replies are read record by record, with each length checked before the bytes it covers
 * are used.
 */
#include "driver/driver_protocol.h"

#include "driver/byte_order.h"

namespace pwr {

// Each part is masked to 16 bits: 0x00020010000C gives "2.16.12".
std::string driverVersionText(uint64_t version) {
    return std::to_string((version >> 32) & 0xFFFF) + "." + std::to_string((version >> 16) & 0xFFFF) + "." +
           std::to_string(version & 0xFFFF);
}

namespace driver {

// 2.6.0 itself still takes 27 bytes; 2.6.1 is the first patch with 29.
size_t driverInfoHeaderSize(uint64_t version) {
    return version > c_shortHeaderUpTo ? 29 : 27;
}

// Tested from the newest layout down, so the order matters: 42 holds for 2.3.1 alone, 2.3.2 takes
// 50 and 2.3.0 takes 30.
size_t ioDescriptorSize(uint64_t version) {
    if (version >= c_fullDescriptorFrom) return 58;
    if (version > c_descriptor42At) return 50;
    if (version == c_descriptor42At) return 42;
    return 30;
}

bool translateDriverInterfaceBuffer(std::vector<char>& buffer, uint64_t version) {
    if (buffer.size() < c_driverInfoHeaderSize) {
        return false;
    }
    if (version >= c_fullDescriptorFrom) {
        return true;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
    const size_t count = le::getU16(bytes + c_descriptorCountOffset);
    // Two descriptors need 29 + 2 * 58 = 145 bytes.
    if (buffer.size() < c_driverInfoHeaderSize + count * 58) {
        return false;
    }
    const size_t header = driverInfoHeaderSize(version);
    const size_t size = ioDescriptorSize(version);
    // A 27-byte header loses bytes 27 and 28; the count at 24 and 25 survives.
    std::vector<char> out(buffer.begin(), buffer.begin() + static_cast<long>(header));
    for (size_t i = 0; i < count; ++i) {
        const char* old = buffer.data() + c_driverInfoHeaderSize + i * 58;
        // The first size - 8 bytes stay; the value to write takes the last 8.
        out.insert(out.end(), old, old + size - 8);
        // For size 30, bytes 0-21 stay and bytes 42-49 land at 22. For size 50 the two pieces join
        // up again, and only bytes 50-57 are dropped.
        out.insert(out.end(), old + 42, old + 50);
    }
    buffer.swap(out);
    return true;
}

}  // namespace driver

DriverIoctlArg DriverIoctlArg::make(const void* in, unsigned long inLength, void* out, unsigned long outLength) {
    DriverIoctlArg arg;
    if (in != nullptr && inLength != 0) {
        arg.inLength = static_cast<uint32_t>(inLength);
        arg.inAddress = reinterpret_cast<uintptr_t>(in);
    }
    if (out != nullptr && outLength != 0) {
        arg.outLength = static_cast<uint32_t>(outLength);
        arg.outAddress = reinterpret_cast<uintptr_t>(out);
    }
    return arg;
}

void DriverIoctlArg::encode(uint8_t* out) const {
    le::putU32(out, inLength);
    le::putU32(out + 4, outLength);
    le::putU64(out + 8, inAddress);
    le::putU64(out + 16, outAddress);
}

DriverIoctlArg DriverIoctlArg::decode(const uint8_t* in) {
    DriverIoctlArg arg;
    arg.inLength = le::getU32(in);
    arg.outLength = le::getU32(in + 4);
    arg.inAddress = le::getU64(in + 8);
    arg.outAddress = le::getU64(in + 16);
    return arg;
}

// Keeps the pointer, not a copy, so the reply must outlive the reader.
NameIdReplyReader::NameIdReplyReader(const uint8_t* reply, size_t length) : m_reply(reply), m_length(length) {
    if (length < 4) {
        m_malformed = true;
        return;
    }
    m_count = le::getU16(reply);
}

bool NameIdReplyReader::next(NameIdRecord& record) {
    if (m_malformed || m_read >= m_count) {
        return false;
    }
    // The offset moves only past checked records, so it never exceeds the length and the
    // subtraction cannot wrap.
    if (m_length - m_offset < 6) {
        m_malformed = true;
        return false;
    }
    const uint8_t* at = m_reply + m_offset;
    const size_t nameLength = le::getU16(at + 4);
    // The stated length includes the NUL, so zero is malformed. The bounds test must come before
    // the read of the last byte.
    if (nameLength == 0 || m_length - m_offset - 6 < nameLength || at[6 + nameLength - 1] != 0) {
        m_malformed = true;
        return false;
    }
    record.id = le::getU16(at);
    record.kind = le::getU16(at + 2);
    // Copies up to the first NUL, while the offset advances by the stated length.
    record.name.assign(reinterpret_cast<const char*>(at + 6));
    m_offset += 6 + nameLength;
    ++m_read;
    return true;
}

std::vector<uint8_t> encodeNameIdReply(const std::vector<NameIdRecord>& records) {
    std::vector<uint8_t> out;
    le::append(out, records.size(), 2);
    le::append(out, 0, 2);
    for (const NameIdRecord& r : records) {
        le::append(out, r.id, 2);
        le::append(out, r.kind, 2);
        le::append(out, r.name.size() + 1, 2);
        out.insert(out.end(), r.name.begin(), r.name.end());
        out.push_back(0);
    }
    return out;
}

void encodeAggregatorRecord(const _hx_aggregator_info& info, uint8_t* out) {
    le::putU64(out, info.reserved0);
    le::putU32(out + 8, info.guid);
    le::putU32(out + 12, info.size);
    le::putU16(out + 16, info.endpointId);
    le::putU16(out + 18, info.pciLocation);
    le::putU16(out + 20, info.reserved1);
}

_hx_aggregator_info decodeAggregatorRecord(const uint8_t* in) {
    // Zeroed first, so members not decoded here hold no stray values.
    _hx_aggregator_info info{};
    info.reserved0 = le::getU64(in);
    info.guid = le::getU32(in + 8);
    info.size = le::getU32(in + 12);
    info.endpointId = le::getU16(in + 16);
    info.pciLocation = le::getU16(in + 18);
    info.reserved1 = le::getU16(in + 20);
    return info;
}

}  // namespace pwr
