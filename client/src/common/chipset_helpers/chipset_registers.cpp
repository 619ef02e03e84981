// Memory-mapped and PCI configuration register accesses through the operations' collectors.
#include "data/conversions.h"
#include "operations/device_operations.h"
#include "utils/chipset_helpers.h"

namespace pwr {

namespace {

// What a read returns when it fails. A register that really holds all ones gives the same result,
// so callers cannot tell the two apart.
constexpr uint32_t c_allOnes32 = 0xFFFFFFFFu;
constexpr uint64_t c_allOnes64 = ~uint64_t{0};

// The size is in bytes and matches T at both callers. A non-zero result of the dispatch becomes 1,
// so callers see just 0 or 1.
template <typename T>
int mmioWrite(uint64_t address, T value, T mask, uint32_t size) {
    MMIOOperation op(address);
    op.setSize(size);
    op.set("VALUE-MASK", toString(mask));
    op.set("VALUE", toString(value));
    return Operation::dispatchWrite(&op, "ANY") != 0 ? 1 : 0;
}

// The operation is reused: offset and size are set anew on each call, while bus, device and
// function stay as pciOperation set them.
template <typename T>
T pciReadAt(PCIOperation& op, uint32_t offset, uint32_t size, T failed) {
    op.setOffset(offset);
    op.setSize(size);
    T value = 0;
    return op.read(value) == 0 ? value : failed;
}

PCIOperation pciOperation(uint32_t bus, uint32_t device, uint32_t function) {
    PCIOperation op;
    op.setBus(bus);
    op.setDevice(device);
    op.setFunction(function);
    return op;
}

}  // namespace

uint32_t mmioRead32(uint64_t address) {
    MMIOOperation op(address);
    uint32_t value = 0;
    return op.read(value) == 0 ? value : c_allOnes32;
}

uint64_t mmioRead64(uint64_t address) {
    MMIOOperation op(address);
    op.setSize(8);
    uint64_t value = 0;
    return op.read(value) == 0 ? value : c_allOnes64;
}

int mmioWrite32(uint64_t address, uint32_t value, uint32_t mask) {
    return mmioWrite<uint32_t>(address, value, mask, 4);
}

int mmioWrite64(uint64_t address, uint64_t value, uint64_t mask) {
    return mmioWrite<uint64_t>(address, value, mask, 8);
}

uint32_t pciRead32(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    PCIOperation op = pciOperation(bus, device, function);
    const uint32_t aligned = offset & ~3u;
    const uint32_t low = pciReadAt<uint32_t>(op, aligned, 4, c_allOnes32);
    if (offset == aligned) {
        return low;
    }
    // An unaligned read joins two dwords. At offset 0x41, low covers bytes 0x40 to 0x43 and high
    // 0x44 to 0x47; the joined 64 bits move right by 8 and the cast keeps bytes 0x41 to 0x44. high
    // is 64 bits wide because a 32-bit value must not be shifted by 32.
    const uint64_t high = pciReadAt<uint32_t>(op, aligned + 4, 4, c_allOnes32);
    return static_cast<uint32_t>(((high << 32) | low) >> (8 * (offset - aligned)));
}

uint64_t pciRead64(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    PCIOperation op = pciOperation(bus, device, function);
    const uint32_t aligned = offset & ~3u;
    const uint64_t low = pciReadAt<uint64_t>(op, aligned, 8, c_allOnes64);
    if (offset == aligned) {
        return low;
    }
    const uint64_t high = pciReadAt<uint64_t>(op, aligned + 8, 8, c_allOnes64);
    // Alignment is to 4 bytes, not 8, so offset 0x44 has already returned after one read. Here the
    // shift is 8, 16 or 24; a shift of 0 would make the left shift below 64 bits, which is
    // undefined.
    const unsigned shift = 8 * (offset - aligned);
    return (low >> shift) | (high << (64 - shift));
}

}  // namespace pwr
