/*
 * Makes text fit to show on a terminal: well-formed, printable UTF-8 is copied unchanged, while
 * control characters and malformed bytes become visible \xNN escapes. The scan decodes one
 * sequence at a time and moves on by at least one byte, so it ends for every input.
 */
#include "display_text.h"

#include <cstdint>

namespace qvmon {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendEscaped(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence starting at text[i] and its code
// point, or 0 when the bytes there do not form one.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, std::uint32_t& code_point) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 only code points past
    // 0x10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code_point = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code_point = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code_point = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[i + k]);
        if (!IsContinuation(byte)) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        code_point = (code_point << 6) | (byte & 0x3F);
    }
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 gives the
    // surrogate 0xD800.
    if (code_point < min || code_point > 0x10FFFF || surrogate) {
        return 0;
    }
    return length;
}

bool IsControl(std::uint32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

}  // namespace

std::string DisplayText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t code_point = 0;
        const std::size_t length = DecodeUtf8(text, i, code_point);
        if (length == 0 || IsControl(code_point)) {
            // A malformed sequence costs one byte, so decoding resumes at the next and a valid
            // character behind it survives. A decoded control is escaped whole: C2 85 becomes
            // \xC2\x85.
            const std::size_t bad = length == 0 ? 1 : length;
            for (std::size_t k = 0; k < bad; ++k) {
                AppendEscaped(out, static_cast<unsigned char>(text[i + k]));
            }
            i += bad;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

}  // namespace qvmon
