/*
 * Writes byte sequences to a scratch file, decodes them as a metadata section and checks how far
 * the walk got. Small builders serialize real records, and each case joins them with a zero tail,
 * garbage or a record its filter refuses. One parameterized test body runs every case and compares
 * the records kept, the bytes left unread, the peak window and the reader's final position. A walk
 * that ends early counts as success, so the return value alone would not tell the cases apart.
 */
#include "resultfile/metadata_section.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "resultfile/section_reader.h"
#include "system/message_metadata.h"
#include "system/metadata.h"
#include "utils/serializer.h"
#include "../../tests/support/fake_tree.h"

namespace {

constexpr unsigned c_version = 0x07EA0100;
// 1,024 times the 65,536 bytes these cases allow in memory, so a walk that held the whole tail
// would fail the peak check.
constexpr uint64_t c_zeroBytes = 64ULL << 20;

// An operation record whose texts are `width` bytes long, so a few of them cross the reader's 64 KiB pieces.
std::vector<char> operation(int n, size_t width) {
    pwr::OperationMetadata op(std::string(width, static_cast<char>('a' + n)), "MSR", static_cast<uint32_t>(n));
    op.setMsgTag("tag" + std::to_string(n));
    op.addValue("key", std::string(width / 2, static_cast<char>('A' + n)));
    pwr::Serializer s(0);
    op.serialize(s);
    // Only the first s.size() bytes of the buffer are the record; a longer buffer must not leak
    // into the section.
    return std::vector<char>(s.get_buffer().begin(), s.get_buffer().begin() + static_cast<long>(s.size()));
}

std::vector<char> message(int id) {
    pwr::MsgMetadata m(id, 1, 2);
    pwr::Serializer s(0);
    m.serialize(s);
    return std::vector<char>(s.get_buffer().begin(), s.get_buffer().begin() + static_cast<long>(s.size()));
}

// One section and what decoding it must give. A null `accept` keeps the walk's own default, which
// takes every record.
struct SectionCase {
    const char* name;
    std::function<std::vector<char>()> bytes;
    uint64_t zeroTail;  // zero bytes after `bytes`, left as a hole in the file
    std::function<bool(const pwr::Metadata&)> accept;
    size_t records;
    uint64_t unread;  // of the whole section (zero tail included)
    size_t peakAtMost;
};

class MetadataSection : public ::testing::TestWithParam<SectionCase> {};

TEST_P(MetadataSection, KeepsTheRecordsItCanHoldAndReadsNoFurther) {
    const SectionCase& c = GetParam();
    const std::vector<char> bytes = c.bytes();
    const std::string path = hxtest::scratchDir() + "/section.bin";
    FILE* file = std::fopen(path.c_str(), "w+b");
    ASSERT_NE(file, nullptr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
    // Sets the final length, which adds the zero tail as a hole. Record bytes still in stdio's
    // buffer are not lost: the flush that follows writes them inside this length.
    ASSERT_EQ(ftruncate(fileno(file), static_cast<off_t>(bytes.size() + c.zeroTail)), 0);
    std::fflush(file);
    // Back to byte 0, where the section starts; the position check below compares with `count` and
    // so relies on this start.
    std::rewind(file);
    const uint64_t count = bytes.size() + c.zeroTail;

    pwr::SectionReader reader(file);
    pwr::MetadataSectionWalk walk;
    // Assigning a null function would replace the default, and calling an empty std::function
    // throws.
    if (c.accept) walk.accept = c.accept;
    std::vector<std::unique_ptr<pwr::Metadata>> out;
    pwr::MetadataSectionResult result;
    EXPECT_EQ(pwr::decodeMetadataSection(reader, count, c_version, walk, out, result), 0);
    EXPECT_EQ(out.size(), c.records);
    EXPECT_EQ(result.unreadBytes, c.unread);
    // An upper bound rather than an exact size, so the decoder may use smaller windows without
    // breaking the test.
    EXPECT_LE(result.peakWindowBytes, c.peakAtMost);
    EXPECT_EQ(static_cast<uint64_t>(reader.tell()), count) << "the reader is left at the end of the section";
    std::fclose(file);
    unlink(path.c_str());
}

// Puts the parts back to back with no separator, so the decoder has to find each record's end from
// the record itself.
std::vector<char> joined(const std::vector<std::vector<char>>& parts) {
    std::vector<char> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Each record carries at least 60,000 bytes of text (40,000 and 20,000), so the second one starts
// before byte 65,536 or soon after it and the five together span several pieces.
std::vector<char> fiveWideOperations() {
    std::vector<std::vector<char>> parts;
    for (int n = 0; n < 5; ++n) parts.push_back(operation(n, 40000));
    return joined(parts);
}

auto onlyOperations = [](const pwr::Metadata& m) { return m.getType() == pwr::METADATA_OPERATION; };
auto onlySystem = [](const pwr::Metadata& m) { return m.getType() == pwr::METADATA_SYSTEM; };

// `unread` counts from the end of the last record kept. In the refused case the walk stops at
// message(5), so 2 records are kept and the operation behind it stays unread too, although the
// filter would take it. In the garbage case one message is kept and the 100 bytes of 0xFF remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetadataSection,
    ::testing::Values(
        // Records that cross the 64 KiB pieces are read whole, their optional tails included.
        SectionCase{"records_across_pieces", fiveWideOperations, 0, nullptr, 5, 0, 1 << 20},
        // 64 MiB of zeros hold no record: the first piece shows it and the rest is never read.
        SectionCase{"zero_filled_system_section", [] { return std::vector<char>(); }, c_zeroBytes, onlySystem, 0,
                    c_zeroBytes, 65536},
        SectionCase{"zero_filled_plugin_section", [] { return std::vector<char>(); }, c_zeroBytes, nullptr, 0,
                    c_zeroBytes, 65536},
        SectionCase{"records_then_zeros", [] { return joined({message(3), message(4), operation(1, 10)}); },
                    c_zeroBytes, nullptr, 3, c_zeroBytes, 65536},
        SectionCase{"refused_record_ends_the_walk",
                    [] { return joined({operation(1, 10), operation(2, 10), message(5), operation(3, 10)}); }, 0,
                    onlyOperations, 2, message(5).size() + operation(3, 10).size(), 65536},
        SectionCase{"garbage_after_records", [] { return joined({message(3), std::vector<char>(100, '\xFF')}); }, 0,
                    nullptr, 1, 100, 65536}),
    [](const ::testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

}  // namespace
