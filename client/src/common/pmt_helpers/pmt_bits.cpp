// Bit ranges of telemetry sample words and their fixed-point values.
#include <cmath>

#include "base/log.h"
#include "data/conversions.h"
#include "utils/pmt_helpers.h"
#include "utils/text_utils.h"
#include "utils/tokenizer.h"

namespace pwr {

namespace {

// Gives 0 unless the mask has exactly two tokens. That reads the same as a real bit 0, so check
// the mask with isMaskValid first.
uint32_t maskToken(const std::string& mask, size_t index) {
    Tokenizer tokens(mask, ":");
    const auto& all = tokens.get_all_tokens();
    return all.size() == 2 ? extractNumber<unsigned int>(all[index], false) : 0;
}

}  // namespace

// Checks the token count and that both tokens are numbers, but not their order: "0:31" passes.
bool isMaskValid(const std::string& mask, const std::string& separator) {
    Tokenizer tokens(mask, separator.c_str());
    const auto& all = tokens.get_all_tokens();
    return all.size() == 2 && isNumber(all[0]) && isNumber(all[1]);
}

uint32_t retrieveMsbFromMask(const std::string& mask) {
    return maskToken(mask, 0);
}

uint32_t retrieveLsbFromMask(const std::string& mask) {
    return maskToken(mask, 1);
}

// Returns 0 when a choice was made and 1 when both are empty; in that case out keeps its old
// value.
int resolveBitRange(const std::string& firstChoice, const std::string& secondChoice, std::string& out) {
    if (!firstChoice.empty()) {
        out = firstChoice;
        return 0;
    }
    if (!secondChoice.empty()) {
        out = secondChoice;
        return 0;
    }
    return 1;
}

// Shifts the field down to bit 0, then masks off what lies above it. For 0xF0 and bits 7:4 the
// shift gives 0xF, the width is 4 and the mask is 0xF.
uint64_t extractBitRangeValue(uint64_t word, uint8_t msb, uint8_t lsb) {
    const uint64_t shifted = word >> (lsb % 64);
    // Nothing lies above bit 63, so the shift alone is enough. Without this exit, 63:0 would have
    // width 64 % 64 = 0 and a mask of 0.
    if (msb == 63) {
        return shifted;
    }
    const unsigned width = static_cast<unsigned>(msb - lsb + 1) % 64;
    return shifted & ((uint64_t{1} << width) - 1);
}

// A refused format comes back as U0.0, which convertToFloatPoint passes through unscaled.
hx_qformat retrieveQFormat(const std::string& format) {
    Tokenizer tokens(format, ".");
    const auto& all = tokens.get_all_tokens();
    if (all.size() == 2 && (all[0][0] == 'U' || all[0][0] == 'S')) {
        return hx_qformat{all[0][0], static_cast<uint8_t>(extractNumber<unsigned int>(all[0].substr(1), false)),
                          static_cast<uint8_t>(extractNumber<unsigned int>(all[1], false))};
    }
    PW_LOG(PW_LOG_ERROR, "ERROR: Invalid DATA-FORMAT entry. %s is invalid. Format expected as UX.Y or SX.Y",
           format.c_str());
    return hx_qformat{'U', 0, 0};
}

// The sign bit of an 'S' field is the top bit of its integerBits + fractionBits
// wide value (the whole word when that width is 0 or above 64).
double convertToFloatPoint(uint64_t raw, const hx_qformat& format) {
    // The scale is 2 to the power of fractionBits: U8.8 divides by 256, so 0x180 (384) becomes
    // 1.5.
    const double scale = std::ldexp(1.0, format.fractionBits);
    if (format.type == 'U') {
        return format.fractionBits != 0 ? static_cast<double>(raw) / scale : static_cast<double>(raw);
    }
    if (format.type == 'S') {
        const unsigned width = static_cast<unsigned>(format.integerBits) + format.fractionBits;
        double value;
        // These widths are kept away from the shifts below, as shifting a 64-bit value by 64 is
        // undefined. S32.32 takes this path: 0xFFFFFFFF00000000 is -2^32 as a signed word, and
        // dividing by 2^32 gives -1.0.
        if (width == 0 || width >= 64) {
            value = static_cast<double>(static_cast<int64_t>(raw));
        } else {
            const uint64_t field = raw & ((uint64_t{1} << width) - 1);
            const bool negative = ((field >> (width - 1)) & 1) != 0;
            // Two's complement by hand: for S8.8, 0xFF80 has bit 15 set, so the value is -(65536 -
            // 65408) = -128, and -128 / 256 = -0.5.
            value = negative ? -static_cast<double>((uint64_t{1} << width) - field) : static_cast<double>(field);
        }
        return value / scale;
    }
    PW_LOG(PW_LOG_ERROR, "ERROR: Invalid DATA-FORMAT entry. %c%d.%d is invalid. Format expected as UX.Y or SX.Y",
           format.type, static_cast<int>(format.integerBits), static_cast<int>(format.fractionBits));
    return static_cast<double>(raw);
}

}  // namespace pwr
