#include "data/fixed_text.h"

#include <charconv>
#include <vector>

namespace pwr {

void appendFixedText(std::string& out, double value, int decimals) {
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
    if (result.ec == std::errc()) {
        out.append(buffer, result.ptr);
        return;
    }
    // The largest doubles have 309 integer digits; many decimals need more room.
    std::vector<char> large(static_cast<std::size_t>(decimals) + 400);
    const auto wide = std::to_chars(large.data(), large.data() + large.size(), value, std::chars_format::fixed, decimals);
    out.append(large.data(), wide.ptr);
}

}  // namespace pwr
