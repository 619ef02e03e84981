#include "textwriter_plugin/fixed_notation.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "data/fixed_text.h"

namespace hxwriters {

namespace {

constexpr int c_maxFastDecimals = 3;
constexpr double c_scales[c_maxFastDecimals + 1] = {1.0, 10.0, 100.0, 1000.0};
constexpr std::uint64_t c_integerScales[c_maxFastDecimals + 1] = {1, 10, 100, 1000};
// Below this the scaled value and its integer part are exact enough for the check below.
constexpr double c_fastLimit = 1e15;

}  // namespace

void appendFixed(std::string& out, double value, int decimals) {
    if (decimals < 0 || decimals > c_maxFastDecimals || !(std::fabs(value) < c_fastLimit)) {
        pwr::appendFixedText(out, value, decimals);
        return;
    }
    // The product is the exact scaled value rounded once, so it is off by at most
    // 2^-53 of itself; a generous margin around the tie keeps the rounding of the
    // product and of the exact value the same.
    const double scaled = std::fabs(value) * c_scales[decimals];
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;
    if (!(std::fabs(fraction - 0.5) > scaled * 0x1p-50)) {
        pwr::appendFixedText(out, value, decimals);
        return;
    }
    const std::uint64_t digits = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
    char buffer[32];
    char* end = buffer;
    if (std::signbit(value)) {
        *end++ = '-';
    }
    const std::uint64_t scale = c_integerScales[decimals];
    end = std::to_chars(end, buffer + sizeof(buffer), digits / scale).ptr;
    if (decimals > 0) {
        *end++ = '.';
        std::uint64_t rest = digits % scale;
        for (int i = decimals - 1; i >= 0; --i) {
            end[i] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        }
        end += decimals;
    }
    out.append(buffer, end);
}

}  // namespace hxwriters
