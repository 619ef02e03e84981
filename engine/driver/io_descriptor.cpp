/*
 * Converts an access descriptor between its in-memory form and the little-endian record. The kind
 * arm passes through encode and decode as raw bytes; its fields are reached by record offset
 * through setField and field.
 */
#include "driver/io_descriptor.h"

#include <algorithm>

#include "driver/byte_order.h"

namespace pwr {

void hx_driver_io_descriptor::setField(size_t offset, size_t width, uint64_t value) {
    // Record offset 10 is arm byte 4. The caller keeps offset at 6 or more and offset + width at
    // 42 or less.
    le::put(arm.data() + (offset - c_armOffset), value, width);
}

uint64_t hx_driver_io_descriptor::field(size_t offset, size_t width) const {
    return le::get(arm.data() + (offset - c_armOffset), width);
}

void hx_driver_io_descriptor::encode(uint8_t* out) const {
    le::putU16(out, collection_type);
    le::putU16(out + 2, access_type);
    le::putU16(out + 4, counter_size_in_bytes);
    std::copy(arm.begin(), arm.end(), out + c_armOffset);
    le::putU64(out + 42, write_value);
    le::putU64(out + 50, write_mask);
}

hx_driver_io_descriptor hx_driver_io_descriptor::decode(const uint8_t* in, size_t layoutSize) {
    hx_driver_io_descriptor d;
    d.collection_type = le::getU16(in);
    d.access_type = le::getU16(in + 2);
    d.counter_size_in_bytes = le::getU16(in + 4);
    // The arm gets 36 bytes from layouts 58 and 50, 28 from 42 and 16 from 30; the rest stays
    // zero.
    const size_t armBytes = std::min(c_armSize, layoutSize - 8 - c_armOffset);
    std::copy(in + c_armOffset, in + c_armOffset + armBytes, d.arm.begin());
    if (layoutSize == c_size) {
        d.write_value = le::getU64(in + 42);
        d.write_mask = le::getU64(in + 50);
    } else {
        d.write_value = le::getU64(in + layoutSize - 8);
        d.write_mask = ~0ull;
    }
    return d;
}

}  // namespace pwr
