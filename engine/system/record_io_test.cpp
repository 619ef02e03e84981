/*
 * Checks readBytes around its 4096-byte piece size: a full read must return the bytes and stop
 * exactly at the field's end, and a short one must fail without changing the output.
 */
#include "system/record_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A byte pattern that differs from one 4096-byte piece to the next.
std::string pattern(size_t n) {
    std::string text(n, '\0');
    // Index 0 gives 0 and index 4096 gives (28672 + 1) % 251 = 59, so a repeated piece fails the
    // comparison.
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>((i * 7 + i / 4096) % 251);
    return text;
}

TEST(RecordIo, ReadBytesKeepsEveryPieceOfALongField) {
    for (size_t n : {size_t{0}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{10000}}) {
        const std::string field = pattern(n);
        pwr::Serializer s(0);
        s.write_to(field.data(), field.size());
        const uint32_t after = 0xC0FFEEu;
        pwr::writeValue(s, after);
        pwr::Serializer in(s.get_buffer());
        std::string out = "old";
        ASSERT_TRUE(pwr::readBytes(in, n, out)) << n;
        EXPECT_EQ(out, field) << n;
        uint32_t next = 0;
        ASSERT_TRUE(pwr::readValue(in, next)) << n;
        EXPECT_EQ(next, after) << "exactly " << n << " bytes were taken";
    }
}

TEST(RecordIo, ReadBytesOfAShortFieldFailsAndLeavesTheTextAlone) {
    const std::string field = pattern(9000);
    pwr::Serializer s(0);
    s.write_to(field.data(), field.size());
    pwr::Serializer in(s.get_buffer());
    std::string out = "old";
    // The first two pieces succeed; the third wants 809 bytes and finds 808.
    EXPECT_FALSE(pwr::readBytes(in, 9001, out));
    EXPECT_EQ(out, "old");
}

}  // namespace
