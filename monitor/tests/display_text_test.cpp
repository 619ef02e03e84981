/*
 * Runs DisplayText over a table of inputs and expected results. Printable ASCII and well-formed
 * UTF-8 come back unchanged, while a control character or a malformed sequence is written out byte
 * by byte as \x and two uppercase hex digits.
 */
#include "display_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvmon {
namespace {

TEST(DisplayText, EscapesControlsAndMalformedBytesKeepsPrintableUtf8) {
    // The explicit length 5 keeps the embedded NUL and the x after it, where a plain literal would
    // end at the NUL. The split literal before 1m stops the hex escape from swallowing the digit.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"plain text 123", "plain text 123"},
        {"", ""},
        {"a\x1b[31mred", "a\\x1B[31mred"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"tab\tcr\rlf\nbel\a", "tab\\x09cr\\x0Dlf\\x0Abel\\x07"},
        {"del\x7f", "del\\x7F"},
        {"\xc2\x9b" "1m", "\\xC2\\x9B1m"},        // C1 CSI, UTF-8 encoded
        {"raw\x9b", "raw\\x9B"},                  // C1 CSI as a lone byte
        {"\xc3\xa9t\xc3\xa9 \xe2\x84\x83 \xf0\x9f\x94\xa5", "\xc3\xa9t\xc3\xa9 \xe2\x84\x83 \xf0\x9f\x94\xa5"},
        {"\xc0\xaf", "\\xC0\\xAF"},               // overlong
        {"\xe2\x84", "\\xE2\\x84"},               // cut short
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},      // surrogate
    };
    for (const auto& [input, expected] : table) {
        EXPECT_EQ(DisplayText(input), expected);
    }
}

}  // namespace
}  // namespace qvmon
