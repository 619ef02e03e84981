// hx_driver_io_descriptor: the driver's description of one hardware access,
// 58 bytes in the current layout: {u16 collector id; u16 access type; u16 size;
// 36-byte kind arm; u64 value to write; u64 write mask}. The arm's fields are
// kept as their little-endian bytes and read or written at their record offsets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pwr {

struct hx_driver_io_descriptor {
    static constexpr size_t c_size = 58;
    static constexpr size_t c_armOffset = 6;
    static constexpr size_t c_armSize = 36;

    enum AccessType : uint16_t { c_read = 0, c_write = 1, c_maskedWrite = 2 };

    uint16_t collection_type = 0;
    uint16_t access_type = c_read;
    uint16_t counter_size_in_bytes = 0;
    std::array<uint8_t, c_armSize> arm{};
    uint64_t write_value = 0;
    uint64_t write_mask = 0;

    // An arm field at record offset `offset` (6..41) of `width` bytes.
    void setField(size_t offset, size_t width, uint64_t value);
    uint64_t field(size_t offset, size_t width) const;

    void encode(uint8_t* out) const;
    // Reads a descriptor of `layoutSize` bytes (58, 50, 42 or 30): the shortened layouts
    // keep the first layoutSize - 8 bytes and end with the value to write, without a mask.
    static hx_driver_io_descriptor decode(const uint8_t* in, size_t layoutSize);
};

// Record offsets of the kind arms.
namespace io_arm {
constexpr size_t c_msrAddress = 6;
constexpr size_t c_mmioGbe = 6, c_mmioAddress = 10;
constexpr size_t c_ipcCommand = 6, c_ipcSubCommand = 8, c_ipcAddress = 10;
constexpr size_t c_pciBus = 6, c_pciDevice = 10, c_pciFunction = 14, c_pciOffset = 18;
constexpr size_t c_configdbAddress = 6;
constexpr size_t c_pmtSampleId = 14, c_pmtGuid = 18, c_pmtEndpoint = 22;
constexpr size_t c_telemId = 6, c_telemUnit = 8, c_telemOperator = 9, c_telemScale = 10;
constexpr size_t c_pchMtpmc = 6, c_pchMsgFullStatus = 14, c_pchMfpmc = 22, c_pchMailbox = 30;
constexpr size_t c_mbInterface = 6, c_mbData = 14, c_mbCommand = 22, c_mbCommandMask = 30, c_mbRunBusy = 38,
                 c_mbType = 40;
}  // namespace io_arm

}  // namespace pwr
