/*
 * Turns raw register bits into latencies and supplies the names for them. calculatePlatformLatency
 * picks the encoding by register name, cuts the value into fields and hands each to calcAggrLat or
 * getLTRLatency. No state is kept between calls.
 */
#include "aggr_telem_soc_ltr/latency_calculator.h"

#include <cstring>
#include <limits>

namespace {

const char* const s_LTRType[] = {"Snoop", "No-Snoop"};
const char* const s_aggrType[] = {"Fast Snp", "Slow Snp", "No Snp"};
const char* const c_defaultName = "LTR";

}  // namespace

const char* getLTRTypeName(int index, int count) {
    if (index < 0 || index >= count) return c_defaultName;
    if (count == 2) return s_LTRType[index];
    if (count == 3) return s_aggrType[index];
    return c_defaultName;
}

unsigned long getLTRLatency(unsigned short value) {
    if ((value & 0x8000u) == 0) return std::numeric_limits<unsigned long>::max();
    // Each scale step multiplies by 32: 0x8801 has scale 2 and value 1, so 1 << 10 = 1024. The
    // largest result, 1023 << 25, exceeds 32 bits, hence the cast before the shift.
    const unsigned scale = (value >> 10) & 0x7u;
    if (scale > 5) return 0;
    return static_cast<unsigned long>(value & 0x3FFu) << (5 * scale);
}

unsigned long calcAggrLat(unsigned short value, unsigned int current) {
    // Zero must leave early, as the unsigned subtraction below would wrap. Field 2 gives 2 * 2000
    // - 2000 = 2000.
    if (value == 0) return 0;
    if (value == 510) return 1018000;
    if (value == 511) return current;
    return static_cast<unsigned long>(value) * 2000 - 2000;
}

int calculatePlatformLatency(const char* name, unsigned int value, unsigned int current, unsigned long* out) {
    if (name == nullptr || out == nullptr) return 0;
    if (std::strcmp(name, "CPPM-MISC-CFG") == 0 || std::strcmp(name, "VR-CURRENT-CFG") == 0) return 0;
    if (std::strcmp(name, "AGGREGATE-SUBSYSTEM") == 0 || std::strcmp(name, "CUR-PLT") == 0) {
        const unsigned int platform = current >> 8;
        // The output order differs from the bit order: bits 17:9, then 8:0, then 26:18.
        out[0] = calcAggrLat(static_cast<unsigned short>((value >> 9) & 0x1FFu), platform);
        out[1] = calcAggrLat(static_cast<unsigned short>(value & 0x1FFu), platform);
        out[2] = calcAggrLat(static_cast<unsigned short>((value >> 18) & 0x1FFu), platform);
        return 3;
    }
    out[0] = getLTRLatency(static_cast<unsigned short>(value & 0xFFFFu));
    out[1] = getLTRLatency(static_cast<unsigned short>(value >> 16));
    return 2;
}
