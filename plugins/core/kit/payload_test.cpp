/*
 * Checks word decoding on a hand-built record of a zeroed header and two words.
 */
#include "kit/payload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(KitPayload, WordsAreLittleEndianAndIndexedInWholeWords) {
    const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    std::vector<uint8_t> record(sizeof(hx_driver_msg) + bytes.size());
    // The payload is placed directly after the header, where msg.payload() is expected to point.
    std::memcpy(record.data() + sizeof(hx_driver_msg), bytes.data(), bytes.size());
    const auto& msg = *reinterpret_cast<const hx_driver_msg*>(record.data());

    // Byte 0, 0x01, ends up lowest in the value.
    EXPECT_EQ(kit::payloadWord(msg, 0), 0x0807060504030201ULL);
    EXPECT_EQ(kit::payloadWord(msg, 1), 0x7FFFFFFFFFFFFFFFULL);
}

}  // namespace
