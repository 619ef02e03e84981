#include "binarywriter_plugin/pending_samples.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Sample {
    std::uint64_t timestamp;
    float duration;
    std::uint32_t table;
    std::uint16_t name;
    std::uint16_t descriptor;
    float value;
};

void putLittle(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

std::uint32_t bitsOf(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A sample message as the file lays it out: payload length 24 and type 4, then
// time stamp, duration, table, text index, descriptor index and value.
std::string message(const Sample& s) {
    std::string out("\x18\x00\x04", 3);
    putLittle(out, s.timestamp, 8);
    putLittle(out, bitsOf(s.duration), 4);
    putLittle(out, s.table, 4);
    putLittle(out, s.name, 2);
    putLittle(out, s.descriptor, 2);
    putLittle(out, bitsOf(s.value), 4);
    return out;
}

std::string messagesOf(const std::vector<Sample>& samples) {
    std::string out;
    for (const Sample& s : samples) {
        out += message(s);
    }
    return out;
}

void add(hxbin::PendingSamples& pending, const Sample& s) {
    pending.add(s.timestamp, s.duration, s.table, s.name, s.descriptor, s.value);
}

std::string written(const hxbin::PendingSamples& pending) {
    std::string out;
    EXPECT_TRUE(pending.writeMessages([&out](const char* data, std::size_t size) {
        out.append(data, size);
        return true;
    }));
    return out;
}

constexpr std::uint64_t c_time = 0x0102030405060708ULL;

// Each shared field changes alone, then all go back: every message carries its
// own. 0.0 and -0.0 compare equal as numbers but are different durations.
TEST(PendingSamples, EveryMessageCarriesItsOwnFields) {
    const std::vector<Sample> samples = {
        {c_time, 2.0f, 7, 1, 0x0203, 1.5f},    {c_time, 2.0f, 7, 2, 0, -3.0f},     {c_time + 1, 2.0f, 7, 2, 0, 0.0f},
        {c_time + 1, 3.0f, 7, 2, 0, 0.0f},     {c_time + 1, 3.0f, 8, 2, 0, 0.0f},  {c_time, 2.0f, 7, 0xFFFF, 0xFFFF, 1.0f},
        {c_time, 0.0f, 7, 1, 1, 1.0f},         {c_time, -0.0f, 7, 1, 1, 1.0f},     {0, 0.0f, 0, 0, 0, 0.0f},
    };
    hxbin::PendingSamples pending(nullptr);
    EXPECT_TRUE(pending.empty());
    for (const Sample& s : samples) {
        add(pending, s);
    }
    const std::string out = written(pending);
    // The first message, byte by byte.
    const unsigned char first[27] = {0x18, 0x00, 0x04, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00,
                                     0x40, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x02, 0x00, 0x00, 0xC0, 0x3F};
    ASSERT_GE(out.size(), sizeof first);
    EXPECT_EQ(out.substr(0, sizeof first), std::string(reinterpret_cast<const char*>(first), sizeof first));
    EXPECT_EQ(out, messagesOf(samples));
    EXPECT_EQ(pending.spilledBytes(), 0u);
}

// Many samples whose shared fields change every few samples, kept in blocks of
// sizes that records do not divide, under budgets that make the store spill
// from the first full block, from a later one, or never. The file is the same
// whatever was spilled; it can be written again (a failed file is retried)
// and samples added after it follow on.
struct SpillCase {
    std::size_t blockSize;
    std::size_t budget;
    bool spills;
};

class PendingSamplesSpill : public ::testing::TestWithParam<SpillCase> {};

TEST_P(PendingSamplesSpill, TheFileIsTheSameWhateverWasSpilled) {
    const SpillCase c = GetParam();
    std::vector<Sample> samples;
    for (std::uint16_t i = 0; i < 400; ++i) {
        samples.push_back({1000u + i / 7u, static_cast<float>(i / 5 % 3), i / 50u, i, static_cast<std::uint16_t>(i * 3u),
                           static_cast<float>(i) / 4.0f});
    }
    hxbin::PendingSamples pending(nullptr, c.budget, c.blockSize);
    for (std::size_t i = 0; i < 300; ++i) {
        add(pending, samples[i]);
    }
    const std::vector<Sample> firstPart(samples.begin(), samples.begin() + 300);
    EXPECT_EQ(written(pending), messagesOf(firstPart));
    EXPECT_EQ(written(pending), messagesOf(firstPart));
    for (std::size_t i = 300; i < samples.size(); ++i) {
        add(pending, samples[i]);
    }
    EXPECT_EQ(written(pending), messagesOf(samples));
    EXPECT_EQ(pending.spilledBytes() > 0, c.spills);
    // A store moved on keeps its samples; the one it left is empty.
    hxbin::PendingSamples moved = std::move(pending);
    EXPECT_EQ(written(moved), messagesOf(samples));
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(written(pending), "");
}

INSTANTIATE_TEST_SUITE_P(Budgets, PendingSamplesSpill,
                         ::testing::Values(SpillCase{26, 26, true},      // a shared record and a sample fill a block
                                           SpillCase{100, 250, true},    // spills from the third block on
                                           SpillCase{4096, 4096, true},  // spills once, late
                                           SpillCase{1u << 16, 1u << 20, false}));

// A write that fails ends the writing and says so.
TEST(PendingSamples, AFailedWriteIsReported) {
    hxbin::PendingSamples pending(nullptr);
    for (std::uint16_t i = 0; i < 5000; ++i) {
        pending.add(1, 1.0f, 1, i, 0, 1.0f);
    }
    int calls = 0;
    EXPECT_FALSE(pending.writeMessages([&calls](const char*, std::size_t) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

}  // namespace
