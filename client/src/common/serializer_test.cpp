/*
 * Pins down the byte layout and the offset rules of the serializer, then the decoding of key-value
 * payloads. Input is built byte by byte, so the expected layout does not depend on the writer.
 * Failed reads are followed by further reads that reveal where the offset was left. Payload cases
 * are table rows that check the result, the log output and the decoded pairs together.
 */
#include "utils/serializer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/test_loggers.h"

namespace {

// Takes ints because a value such as 0xAB does not fit a signed char and would be rejected as
// narrowing inside braces.
std::vector<char> bytes(std::initializer_list<int> values) {
    std::vector<char> out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(Serializer, EncodesFieldsLittleEndianWithoutPadding) {
    pwr::Serializer s;
    const uint8_t u8 = 0xAB;
    const uint16_t u16 = 0x0102;
    const uint32_t u32 = 0x01020304;
    const uint64_t u64 = 0x0102030405060708ull;
    const float f = 1.0f;
    s.write_to(&u8, sizeof(u8));
    s.write_to(&u16, sizeof(u16));
    s.write_to(&u32, sizeof(u32));
    s.write_to(&u64, sizeof(u64));
    s.write_to(std::string("abc"));
    s.write_to(&f, sizeof(f));
    // A null source adds nothing, so the result stays at 24 bytes. Its last four are 1.0f, which
    // is 0x3F800000 with the low byte first.
    s.write_to(nullptr, 4);
    EXPECT_EQ(s.get_buffer(), bytes({0xAB, 0x02, 0x01, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03,
                                     0x02, 0x01, 0x03, 0x00, 'a', 'b', 'c', 0x00, 0x00, 0x80, 0x3F}));
}

TEST(Serializer, ReadsTextsAsStored) {
    // Holds three stored texts: an empty one, "xy", and one that claims five bytes but has one.
    pwr::Serializer s(bytes({0x00, 0x00, 0x02, 0x00, 'x', 'y', 0x05, 0x00, 'a'}));
    std::string text = "pre";
    EXPECT_EQ(s.read_from(text), 0u);  // stored empty text
    EXPECT_EQ(text, "pre");
    EXPECT_EQ(s.read_from(text), 2u);  // appends
    EXPECT_EQ(text, "prexy");
    EXPECT_EQ(s.read_from(text), 0u);  // length exceeds the rest: offset stays after the length
    char rest = 0;
    EXPECT_EQ(s.read_from(&rest, 1), 1u);
    EXPECT_EQ(rest, 'a');
}

TEST(Serializer, ReadStringAcceptsAStoredEmptyText) {
    pwr::Serializer s(bytes({0x00, 0x00, 0x01, 0x00, 'z', 0x03, 0x00}));
    std::string text;
    EXPECT_TRUE(s.readString(text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(s.readString(text));
    EXPECT_EQ(text, "z");
    // The first failure has a length of 3 but no body and consumes that length; the second finds
    // no length at all.
    EXPECT_FALSE(s.readString(text));
    EXPECT_FALSE(s.readString(text));
}

TEST(Serializer, ShortReadMovesNothing) {
    // Seven bytes cannot fill eight, and the failed read leaves the offset at 0, so four can still
    // be read. The three left are too few for the last read.
    pwr::Serializer s(std::vector<char>(7, 'q'));
    uint64_t value = 0;
    EXPECT_EQ(s.read_from(&value, sizeof(value)), 0u);
    uint32_t small = 0;
    EXPECT_EQ(s.read_from(&small, sizeof(small)), 4u);
    EXPECT_EQ(s.read_from(&small, sizeof(small)), 0u);
}

TEST(Serializer, GrowsFrom128ByDoublingAndHandsOutExactBytes) {
    // 100 bytes fit the first step of 128, while 200 need 256. Both size() and get_buffer() must
    // report the bytes written, not that storage.
    const std::vector<char> data(200, 'd');
    pwr::Serializer small;
    small.write_to(data.data(), 100);
    pwr::Serializer large;
    large.write_to(data.data(), 200);
    EXPECT_EQ(small.size(), 100u);
    EXPECT_EQ(large.size(), 200u);
    EXPECT_EQ(small.get_buffer().size(), 100u);
    EXPECT_EQ(large.get_buffer(), data);
}

TEST(Serializer, OverlongTextKeepsItsFirst65535Bytes) {
    pwr::Serializer s;
    s.write_to(std::string(65536, 'L'));
    // Two bytes of length plus the 65535 that a 16-bit count can express; the last character is
    // dropped.
    EXPECT_EQ(s.size(), 2u + 65535u);
    pwr::Serializer r(s.get_buffer());
    std::string text;
    EXPECT_EQ(r.read_from(text), 65535u);
}

TEST(Serializer, RewindBeyondTheReadBytesWarns) {
    hxtest::ScopedEnvironment env;
    pwr::Serializer s(std::vector<char>(8, 0));
    uint32_t value = 0;
    s.read_from(&value, sizeof(value));
    // The refused rewind must leave the offset at 4. Rewinding by exactly 4 then reaches the
    // start, which the full 8-byte read proves.
    s.rewind_read(6);
    EXPECT_EQ(env.output.all(), "WARNING: trying to rewind 6 bytes, but only 4 bytes actually read!\n");
    s.rewind_read(4);
    uint64_t whole = 1;
    EXPECT_EQ(s.read_from(&whole, sizeof(whole)), 8u);
}

TEST(Serializer, ReadStringCopiesAndTerminates) {
    char* copy = pwr::Serializer::read_string("abcdef", 3);
    EXPECT_STREQ(copy, "abc");
    delete[] copy;
    EXPECT_EQ(pwr::Serializer::read_string(nullptr, 3), nullptr);
}

// The pairs are compared for failing rows too, because entries decoded before the fault remain in
// the map.
struct KvCase {
    const char* name;
    std::vector<char> payload;
    int result;
    const char* warning;
    std::map<std::string, std::string> pairs;
};

class KeyValuePayload : public testing::TestWithParam<KvCase> {};

TEST_P(KeyValuePayload, DecodesOrWarns) {
    const KvCase& c = GetParam();
    hxtest::ScopedEnvironment env;
    std::map<std::string, std::string> pairs;
    const auto* payload = reinterpret_cast<const pwr::hx_key_value_payload*>(c.payload.data());
    EXPECT_EQ(pwr::parseHXKeyValuePayload(payload, c.payload.size(), pairs), c.result);
    // An empty warning in the row means that nothing at all may be logged.
    EXPECT_EQ(env.output.all(), c.warning[0] ? std::string("2WARNING: ") + c.warning + "\n" : "");
    EXPECT_EQ(pairs, c.pairs);
}

// Lengths count the terminator, so key length 1 in "two" is an empty key, and its trailing 9 lies
// after the counted pairs and is ignored. In "missing" the count promises two pairs but one is
// present, and that one is kept. "valhdr" leaves one byte where a length needs two.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyValuePayload,
    testing::Values(
        KvCase{"two", bytes({2, 0, 3, 0, '/', 'a', 0, 2, 0, '1', 0, 1, 0, 0, 3, 0, 'x', 'y', 0, 9}), 0, "",
               {{"/a", "1"}, {"", "xy"}}},
        KvCase{"repeat", bytes({2, 0, 2, 0, 'k', 0, 2, 0, '1', 0, 2, 0, 'k', 0, 2, 0, '2', 0}), 0, "", {{"k", "2"}}},
        KvCase{"header", bytes({1}), -1, "hx_key_value_payload is smaller than its header...Ignoring!", {}},
        KvCase{"none", bytes({0, 0}), -1, "hx_key_value_payload contains no key-value pairs...Ignoring!", {}},
        KvCase{"missing", bytes({2, 0, 2, 0, 'k', 0, 2, 0, 'v', 0}), -1,
               "hx_key_value_payload truncated before a key header...Ignoring!", {{"k", "v"}}},
        KvCase{"keylen", bytes({1, 0, 9, 0, 'k', 0}), -1, "hx_key_value_payload key length exceeds payload...Ignoring!",
               {}},
        KvCase{"key0", bytes({1, 0, 0, 0}), -1, "Received a pathValuePair with path of zero length...Ignoring!", {}},
        KvCase{"valhdr", bytes({1, 0, 2, 0, 'k', 0, 1}), -1,
               "hx_key_value_payload truncated before a value header...Ignoring!", {}},
        KvCase{"vallen", bytes({1, 0, 2, 0, 'k', 0, 5, 0, 'v'}), -1,
               "hx_key_value_payload value length exceeds payload...Ignoring!", {}},
        KvCase{"val0", bytes({1, 0, 2, 0, 'k', 0, 0, 0}), -1,
               "Received a pathValuePair with value of zero length...Ignoring!", {}}),
    [](const testing::TestParamInfo<KvCase>& info) { return std::string(info.param.name); });

TEST(KeyValuePayloadNull, NullPayloadFailsSilently) {
    hxtest::ScopedEnvironment env;
    std::map<std::string, std::string> pairs;
    // Null is tested before the size, so the 10 is not used, and unlike the other failures this
    // one logs no warning.
    EXPECT_EQ(pwr::parseHXKeyValuePayload(nullptr, 10, pairs), -1);
    EXPECT_EQ(env.output.all(), "");
}

}  // namespace
