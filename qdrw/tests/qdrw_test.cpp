// Trace-file library: written files read back through the same interface,
// append and abort, the "no such section" answer, damaged files, qd7dump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fake_tree.h"
#include "forked_child.h"
#include "program_run.h"
#include "qdrw.h"

namespace {

// Copies byte by byte into wide characters, so a path comes through intact as long as it is plain
// ASCII.
std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string scratch(const std::string& name) { return hxtest::scratchDir() + "/" + name; }

// Builds one descriptor that differs from the others in place, length and name; type 7 and
// sub_type 6 are fixed and are what the dump test expects to see printed. The entry borrows the
// name pointer, so the tests pass string literals, which outlive the call. The cast is there
// because the struct's member is not const.
QDRW_DATA_DESC_ENTRY field(uint32_t offset, uint32_t size, const wchar_t* name) {
    QDRW_DATA_DESC_ENTRY e{};
    e.entry_size = 72;
    e.offset = offset;
    e.type = 7;
    e.sub_type = 6;
    e.size = size;
    e.name = const_cast<wchar_t*>(name);
    return e;
}

// Word `word` of record `record`: {index, index * 3}, then (index << 32 | word)
// for each further word of a longer record.
uint64_t recordWord(uint64_t record, uint32_t word) {
    // Shifting binds tighter than the bitwise or, so word 2 of record 5 is 0x0000000500000002,
    // while its words 0 and 1 are 5 and 15. Carrying both the record and the word number makes a
    // shifted or swapped word show up in a comparison.
    return word == 0 ? record : word == 1 ? record * 3 : record << 32 | word;
}

// One stream of records of `recordBytes` (16 unless asked, a multiple of 8) by
// recordWord, added in the calls of `pieces` bytes (two uneven halves unless given).
void writeStream(QDRW_HANDLE h, unsigned int stream, const wchar_t* name, unsigned int records,
                 uint32_t recordBytes = 16, std::vector<unsigned int> pieces = {}) {
    // The ASSERT macros return from the function they stand in, which must therefore be void. A
    // failure here ends this helper and is recorded, but the caller goes on with its next
    // statement.
    ASSERT_EQ(QDRW_writing_stream(h, stream), 0u);
    // Opens four sections of the stream before any of them is filled, and they are closed below in
    // the order 4, 1, 3, 2. The library thus has to track each section's open state separately,
    // not just a single current section.
    for (unsigned int sec : {2u, 1u, 3u, 4u}) {
        ASSERT_EQ(QDRW_writing_stream_section(h, stream, sec), 0u);
    }
    QDRW_STREAM_INFO info{};
    // This is the size of the info structure's fixed part, 64 bytes, and has nothing to do with
    // `recordBytes`. The CPU mask stays null from the value-initialisation, and a reading test
    // checks that it comes back null.
    info.record_size = 64;
    info.kind = 1;
    info.command_line = const_cast<wchar_t*>(L"-start -d 1");
    info.name = const_cast<wchar_t*>(name);
    ASSERT_EQ(QDRW_set_stream_info(h, stream, &info), 0u);
    ASSERT_EQ(QDRW_done_stream_section(h, stream, 4), 0u);
    auto a = field(0, 8, L"Index");
    auto b = field(8, 8, L"Triple");
    ASSERT_EQ(QDRW_add_data_descriptor_entry(h, stream, &a), 0u);
    ASSERT_EQ(QDRW_add_data_descriptor_entry(h, stream, &b), 0u);
    // The descriptors are the one place where the library is told how long a record is, through
    // the end of the furthest field. For 24-byte records the tail lies at offset 16 with 8 bytes
    // and ends at 24; without it the two fields above would describe records of 16 bytes.
    if (recordBytes > 16) {
        auto tail = field(recordBytes - 8, 8, L"Tail");
        ASSERT_EQ(QDRW_add_data_descriptor_entry(h, stream, &tail), 0u);
    }
    ASSERT_EQ(QDRW_done_stream_section(h, stream, 1), 0u);
    uint8_t user[120] = {};
    // Stream 0 marks its block with 1, not 0, so that the mark can be told from a block that was
    // left zeroed.
    user[0] = static_cast<uint8_t>(stream + 1);
    ASSERT_EQ(QDRW_set_user_defined_stream(h, stream, 120, user), 0u);
    ASSERT_EQ(QDRW_done_stream_section(h, stream, 3), 0u);
    std::vector<uint64_t> data;
    for (uint64_t i = 0; i < records; ++i) {
        for (uint32_t word = 0; word < recordBytes / 8; ++word) {
            data.push_back(recordWord(i, word));
        }
    }
    // The product is computed in 32 bits, which is ample for the rows here: the longest-record row
    // comes to 2 * 1 MiB and the 6,000 records of 24 bytes to 144,000.
    const unsigned int bytes = records * recordBytes;
    if (pieces.empty()) {
        // Records arrive in two uneven calls, so a block boundary falls inside a call.
        pieces = {(records / 2) * recordBytes, bytes - (records / 2) * recordBytes};
    }
    unsigned int added = 0;
    for (unsigned int piece : pieces) {
        ASSERT_EQ(QDRW_add_data(h, stream, piece, reinterpret_cast<uint8_t*>(data.data()) + added), 0u);
        added += piece;
    }
    // Guards the table rows that give their own pieces: their sum has to be exactly the records'
    // bytes, or the trace would end inside a record.
    ASSERT_EQ(added, bytes);
    // The data section is the last one still open, so the stream is closed with nothing pending in
    // it.
    ASSERT_EQ(QDRW_done_stream_section(h, stream, 2), 0u);
    ASSERT_EQ(QDRW_done_stream(h, stream), 0u);
}

// What one enumeration delivered: the number of records in each callback, in order, and the words
// of those records joined into one flat list.
struct Blocks {
    std::vector<unsigned int> counts;
    std::vector<uint64_t> values;
};

// No enumeration here needs more blocks than this: one that goes on past it has
// stopped giving records, and is ended instead of running for ever.
constexpr size_t c_mostBlocks = 64;

// Enumeration callback; `context` is the Blocks given to QDRW_enumerate_data. It copies the words
// out, so the records pointer is not used after the call. Returning 1 asks for the next block and
// 0 ends the enumeration, which happens on the 64th block.
unsigned int collect(const void* records, unsigned int bytes, unsigned int count, void* context) {
    auto* b = static_cast<Blocks*>(context);
    b->counts.push_back(count);
    const auto* v = static_cast<const uint64_t*>(records);
    // Records here are a multiple of 8 bytes long, so the division loses nothing.
    b->values.insert(b->values.end(), v, v + bytes / 8);
    return b->counts.size() < c_mostBlocks ? 1 : 0;
}

// Runs one complete pass over a stream's data section, asking for `n` records per block. It closes
// the section and the stream again, so one handle can serve several passes, as when the append
// test reads stream 0 and then stream 1. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
Blocks readAll(QDRW_HANDLE h, unsigned int stream, int n) {
    Blocks b;
    QDRW_ENUM_HOLDER holder{collect};
    EXPECT_EQ(QDRW_reading_stream(h, stream), 0u);
    EXPECT_EQ(QDRW_reading_stream_section(h, stream, 2), 0u);
    EXPECT_EQ(QDRW_enumerate_data(h, stream, &holder, &b, n), 0u);
    EXPECT_EQ(QDRW_done_stream_section(h, stream, 2), 0u);
    EXPECT_EQ(QDRW_done_stream(h, stream), 0u);
    return b;
}

// Creates and closes a trace with the single stream 0 and returns its path. The path depends on
// the name alone, so tests that need separate files must pass different names. By default it holds
// 7 records of 16 bytes, 112 bytes of data.
std::string writeTrace(const std::string& name, unsigned int records = 7, uint32_t recordBytes = 16,
                       const std::vector<unsigned int>& pieces = {}) {
    const std::string path = scratch(name);
    QDRW_HANDLE h = nullptr;
    EXPECT_EQ(QDRW_open(&h, widen(path).c_str(), QDRW_MODE_CREATE), 0u);
    writeStream(h, 0, L"Sampling Data Stream", records, recordBytes, pieces);
    EXPECT_EQ(QDRW_close(h), 0u);
    return path;
}

// A block holds at most n records and at most 64 KiB (4,096 records of 16 bytes),
// so a caller's huge n reserves no more than the default; a record longer than
// 64 KiB (up to the longest, 1 MiB) comes in a block of its own, whatever n asks.
struct BlockRow {
    const char* name;
    unsigned int records;
    int n;
    // The record count expected in each callback, in order; their sum equals `records`.
    std::vector<unsigned int> counts;
    // Kept last and given a default so that rows with plain 16-byte records can leave it out.
    uint32_t recordBytes = 16;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages;
// otherwise it would print the raw bytes of the struct.
void PrintTo(const BlockRow& row, std::ostream* out) { *out << row.name; }

class QdrwBlockTest : public testing::TestWithParam<BlockRow> {};

// Writes the row's trace, reads it back once with the row's `n`, and checks both how the records
// were grouped and that no word was lost, repeated or moved across a block boundary.
TEST_P(QdrwBlockTest, RecordsComeBackInBlocksOfWholeRecords) {
    const BlockRow& row = GetParam();
    const std::string path = writeTrace(std::string("blocks_") + row.name + ".qd7", row.records, row.recordBytes);
    QDRW_HANDLE h = nullptr;
    ASSERT_EQ(QDRW_open(&h, widen(path).c_str(), QDRW_MODE_READ), 0u);
    unsigned int streams = 0;
    ASSERT_EQ(QDRW_get_number_data_streams(h, &streams), 0u);
    EXPECT_EQ(streams, 1u);
    const Blocks b = readAll(h, 0, row.n);
    EXPECT_EQ(b.counts, row.counts);
    const uint32_t words = row.recordBytes / 8;
    // Has to be an ASSERT: the loops below index `values` up to this size.
    ASSERT_EQ(b.values.size(), size_t{words} * row.records);
    for (unsigned int i = 0; i < row.records; ++i) {
        for (uint32_t word = 0; word < words; ++word) {
            // The flat index of a word is words per record times the record, plus the word. With
            // records of 100,000 bytes, which are 12,500 words, word 1 of record 2 is at 25,001.
            ASSERT_EQ(b.values[size_t{words} * i + word], recordWord(i, word)) << "record " << i << " word " << word;
        }
    }
    EXPECT_EQ(QDRW_close(h), 0u);
}

// Zero and negative `n` both mean the default. 5,000 records of 16 bytes split into 4,096 and 904
// by the 64 KiB bound, but with n = 1000 a block is 16,000 bytes and the bound plays no part. The
// long-record rows stand at exactly 64 KiB, one word above it, well above it, and at the 1 MiB
// maximum.
INSTANTIATE_TEST_SUITE_P(Counts, QdrwBlockTest,
                         testing::Values(BlockRow{"three", 7, 3, {3, 3, 1}}, BlockRow{"default", 7, 0, {7}},
                                         BlockRow{"negative", 7, -1, {7}}, BlockRow{"exact", 7, 7, {7}},
                                         BlockRow{"huge", 7, INT_MAX, {7}},
                                         BlockRow{"default_past_a_block", 5000, 0, {4096, 904}},
                                         BlockRow{"huge_past_a_block", 5000, INT_MAX, {4096, 904}},
                                         BlockRow{"small_past_a_block", 5000, 1000, {1000, 1000, 1000, 1000, 1000}},
                                         BlockRow{"record_of_a_whole_block", 3, 0, {1, 1, 1}, 64u << 10},
                                         BlockRow{"record_a_word_past_a_block", 3, 0, {1, 1, 1}, (64u << 10) + 8},
                                         BlockRow{"records_past_a_block", 3, 0, {1, 1, 1}, 100000},
                                         BlockRow{"records_past_a_block_three_asked", 3, 3, {1, 1, 1}, 100000},
                                         BlockRow{"records_past_a_block_huge", 3, INT_MAX, {1, 1, 1}, 100000},
                                         BlockRow{"longest_records", 2, 0, {1, 1}, 1u << 20}),
                         [](const testing::TestParamInfo<BlockRow>& info) { return std::string(info.param.name); });

// Reads back what writeStream stored besides the records, with the texts compared by content since
// the reader supplies its own pointers.
TEST(QdrwTest, StreamInfoAndUserDataReadBackWithTheirTexts) {
    const std::string path = writeTrace("info.qd7");
    QDRW_HANDLE h = nullptr;
    ASSERT_EQ(QDRW_open(&h, widen(path).c_str(), QDRW_MODE_READ), 0u);
    ASSERT_EQ(QDRW_reading_stream(h, 0), 0u);
    ASSERT_EQ(QDRW_reading_stream_section(h, 0, 4), 0u);
    QDRW_STREAM_INFO info{};
    unsigned int got = 0;
    // The 64 is the room offered for the fixed structure, and `got` reports the bytes filled; the
    // length of the texts is not part of it.
    ASSERT_EQ(QDRW_get_stream_info(h, 0, 64, &info, &got), 0u);
    EXPECT_EQ(got, 64u);
    EXPECT_EQ(info.kind, 1u);
    EXPECT_STREQ(info.name, L"Sampling Data Stream");
    EXPECT_STREQ(info.command_line, L"-start -d 1");
    // A text that was null when written comes back as null, not as an empty string.
    EXPECT_EQ(info.cpu_mask, nullptr);
    uint8_t user[120];
    // Asked for with just section 4 opened for reading; the user block's own section 3 is not
    // opened first.
    ASSERT_EQ(QDRW_get_user_defined_stream(h, 0, 120, user, &got), 0u);
    EXPECT_EQ(user[0], 1u);
    // The stream never opened its events section.
    EXPECT_EQ(QDRW_reading_stream_section(h, 0, 0), QDRW_E_NO_SECTION);
    EXPECT_EQ(QDRW_close(h), 0u);
}

// Hands the library a tree of structures linked by pointers and searches the file's raw bytes,
// because the point is that the innermost records are written out for each CPU that refers to
// them.
TEST(QdrwTest, NestedSystemRecordsAreSerialised) {
    const std::string path = scratch("system.qd7");
    QDRW_HANDLE h = nullptr;
    ASSERT_EQ(QDRW_open(&h, widen(path).c_str(), QDRW_MODE_CREATE), 0u);
    QDRW_CPUID cpuid[2] = {{0x0A, {1, 2, 3, 4}, 0}, {0x1F, {5, 6, 7, 8}, 0}};
    QDRW_ARCH arch{16, 1, 2, cpuid};
    QDRW_PER_CPU cpus[2] = {};
    // Both CPUs point at the same QDRW_ARCH object. A writer that stored a shared object once
    // would leave a single copy of its leaves in the file.
    for (auto& c : cpus) {
        c.num_arch = 1;
        c.arch = &arch;
    }
    QDRW_NODE node{40, 0, 0, 2, {}, cpus};
    // This call works on the node structure alone and takes no file handle, so it can run before
    // the node is written.
    ASSERT_EQ(QDRW_set_platform_type(&node, 171), 0u);
    EXPECT_EQ(node.platform_type, 171u);
    QDRW_SYSTEM system{48, 1, {}, &node};
    ASSERT_EQ(QDRW_writing_section(h, 1), 0u);
    ASSERT_EQ(QDRW_set_system(h, &system), 0u);
    QDRW_HOST host{0, 1, const_cast<wchar_t*>(L"10.0.0.7"), const_cast<wchar_t*>(L"build-host")};
    ASSERT_EQ(QDRW_set_host(h, &host), 0u);
    ASSERT_EQ(QDRW_done_section(h, 1), 0u);
    ASSERT_EQ(QDRW_close(h), 0u);

    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second CPU's copy of CPUID leaf 0x1F is in the file: EBX..EDX = 6, 7, 8.
    const uint32_t leaf[5] = {0x1F, 5, 6, 7, 8};
    // Twenty bytes: the leaf number followed by its four register values as consecutive 32-bit
    // words, in the machine's own byte order.
    const std::string needle(reinterpret_cast<const char*>(leaf), sizeof leaf);
    const size_t first = bytes.find(needle);
    ASSERT_NE(first, std::string::npos);
    // Searching again from one byte past the first hit finds the second CPU's copy.
    EXPECT_NE(bytes.find(needle, first + 1), std::string::npos);
    // Opening the file for reading shows that the nested section also passes the reader's own
    // checks.
    QDRW_HANDLE r = nullptr;
    EXPECT_EQ(QDRW_open(&r, widen(path).c_str(), QDRW_MODE_READ), 0u);
    EXPECT_EQ(QDRW_close(r), 0u);
}

// Runs three sessions on one file: an append that is kept, an append that is aborted, and a read
// that must see the first and nothing of the second.
TEST(QdrwTest, AppendAddsStreamsAndAbortGivesTheFileBack) {
    const std::string path = writeTrace("append.qd7", 4);
    QDRW_HANDLE h = nullptr;
    ASSERT_EQ(QDRW_open(&h, widen(path).c_str(), QDRW_MODE_APPEND), 0u);
    unsigned int streams = 0;
    ASSERT_EQ(QDRW_get_number_data_streams(h, &streams), 0u);
    ASSERT_EQ(streams, 1u);
    // A new stream takes the next free number. With one stream present that is 1, and the kept
    // append then makes the next one 2.
    writeStream(h, 1, L"Uncore Data Stream", 5);
    ASSERT_EQ(QDRW_close(h), 0u);
    const auto sizeAfterAppend = std::filesystem::file_size(path);

    ASSERT_EQ(QDRW_open(&h, widen(path).c_str(), QDRW_MODE_APPEND), 0u);
    writeStream(h, 2, L"abandoned", 3);
    ASSERT_EQ(QDRW_abort_cleanup_and_close(h), 0u);
    // An abort in append mode takes the file back to its length before the open, in contrast to an
    // abort of a newly created file, which deletes it.
    EXPECT_EQ(std::filesystem::file_size(path), sizeAfterAppend);

    ASSERT_EQ(QDRW_open(&h, widen(path).c_str(), QDRW_MODE_READ), 0u);
    ASSERT_EQ(QDRW_get_number_data_streams(h, &streams), 0u);
    EXPECT_EQ(streams, 2u);
    // Words, not records: 4 records of two words give 8, and the 5 records of the appended stream
    // give 10.
    EXPECT_EQ(readAll(h, 0, 0).values.size(), 8u);
    EXPECT_EQ(readAll(h, 1, 0).values.size(), 10u);
    EXPECT_EQ(QDRW_close(h), 0u);
}

// Fills the events and data sections from files on disk instead of from memory, then reads the
// records back through the same path as the other tests.
TEST(QdrwTest, FilesBecomeStreamDataAndEvents) {
    const std::string dataFile = scratch("uncore.bin");
    const std::string eventsFile = scratch("events.txt");
    {
        // The enclosing braces close this stream, which flushes it, before the library opens the
        // same file. The events file below is a temporary object, flushed and closed at the end of
        // its own statement.
        std::ofstream data(dataFile, std::ios::binary);
        for (uint64_t i = 0; i < 5; ++i) {
            // The same {index, index * 3} pair as recordWord gives for 16-byte records.
            const uint64_t record[2] = {i, i * 3};
            data.write(reinterpret_cast<const char*>(record), sizeof record);
        }
        std::ofstream(eventsFile, std::ios::binary) << std::string(80, 'e');
    }
    const std::string path = scratch("fromfile.qd7");
    QDRW_HANDLE h = nullptr;
    ASSERT_EQ(QDRW_open(&h, widen(path).c_str(), QDRW_MODE_CREATE), 0u);
    ASSERT_EQ(QDRW_writing_stream(h, 0), 0u);
    ASSERT_EQ(QDRW_writing_stream_section(h, 0, 0), 0u);
    ASSERT_EQ(QDRW_add_events_from_file(h, 0, widen(eventsFile).c_str(), 1), 0u);
    ASSERT_EQ(QDRW_done_stream_section(h, 0, 0), 0u);
    ASSERT_EQ(QDRW_writing_stream_section(h, 0, 1), 0u);
    auto a = field(0, 8, L"Index");
    auto b = field(8, 8, L"Triple");
    ASSERT_EQ(QDRW_add_data_descriptor_entry(h, 0, &a), 0u);
    ASSERT_EQ(QDRW_add_data_descriptor_entry(h, 0, &b), 0u);
    ASSERT_EQ(QDRW_done_stream_section(h, 0, 1), 0u);
    ASSERT_EQ(QDRW_writing_stream_section(h, 0, 2), 0u);
    // A source file that cannot be opened is reported without spoiling the open section: the next
    // call adds the real file to it.
    EXPECT_EQ(QDRW_add_data_from_file(h, 0, widen(scratch("missing.bin")).c_str()), QDRW_E_OPEN);
    ASSERT_EQ(QDRW_add_data_from_file(h, 0, widen(dataFile).c_str()), 0u);
    // The data section is still open here, and ending the stream is accepted all the same.
    ASSERT_EQ(QDRW_done_stream(h, 0), 0u);
    ASSERT_EQ(QDRW_close(h), 0u);

    ASSERT_EQ(QDRW_open(&h, widen(path).c_str(), QDRW_MODE_READ), 0u);
    const Blocks blocks = readAll(h, 0, 2);
    EXPECT_EQ(blocks.counts, (std::vector<unsigned int>{2, 2, 1}));
    ASSERT_EQ(blocks.values.size(), 10u);
    // The last word is word 1 of record 4, so 4 * 3 = 12.
    EXPECT_EQ(blocks.values[9], 12u);
    ASSERT_EQ(QDRW_reading_stream(h, 0), 0u);
    // Succeeds because this stream wrote an events section; a trace from writeStream has none and
    // answers QDRW_E_NO_SECTION to the same call.
    EXPECT_EQ(QDRW_reading_stream_section(h, 0, 0), 0u);
    EXPECT_EQ(QDRW_close(h), 0u);
}

// The end chunk is {tag 0xFF, id 0, length 0}. A file whose end chunk carries
// another id is refused in every open mode, untouched; one with id 0 comes back
// byte for byte when an append to it is abandoned. Each row: the smallest file
// (header and end chunk, 32 bytes) and a trace of one stream.
struct EndChunk {
    const char* name;
    uint32_t id;
    bool opens;
};

void PrintTo(const EndChunk& row, std::ostream* out) { *out << row.name; }

class QdrwEndChunkTest : public testing::TestWithParam<EndChunk> {};

// Reads the whole file in binary. A file that cannot be opened gives an empty string, which then
// fails the caller's comparison.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_P(QdrwEndChunkTest, IsRefusedOrGivenBackByteForByte) {
    const EndChunk& row = GetParam();
    // The length is passed explicitly because the text holds a zero byte, at which the constructor
    // without a length would stop.
    std::string smallest("QD7\0TRCE", 8);
    // Two words of value 1 complete the 16-byte header. The end chunk is its 4-byte tag and 12
    // zero bytes for the id and the 64-bit length: 8 + 8 + 4 + 12 = 32.
    smallest += std::string("\x01\0\0\0\x01\0\0\0", 8) + std::string("\xff\0\0\0", 4) + std::string(12, '\0');
    ASSERT_EQ(smallest.size(), 32u);
    const std::string trace = fileBytes(writeTrace(std::string("end-chunk-") + row.name + ".qd7", 3));
    for (std::string bytes : {smallest, trace}) {
        SCOPED_TRACE(bytes.size());
        // The end chunk is the last 16 bytes, so its id, after the 4-byte tag, starts 12 bytes
        // before the end. Nothing else in the file changes.
        std::memcpy(&bytes[bytes.size() - 12], &row.id, 4);
        // The size in the name keeps the smallest file and the full trace of one row apart.
        const std::string path = scratch(std::string("end-chunk-") + row.name + "-" + std::to_string(bytes.size()));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        // The same file is opened in both modes in turn, so a change made by the first would also
        // spoil the second.
        for (unsigned int mode : {QDRW_MODE_READ, QDRW_MODE_APPEND}) {
            QDRW_HANDLE h = nullptr;
            const unsigned int rc = QDRW_open(&h, widen(path).c_str(), mode);
            if (!row.opens) {
                EXPECT_EQ(rc, QDRW_E_FORMAT) << mode;
                EXPECT_EQ(h, nullptr);
            } else {
                ASSERT_EQ(rc, 0u) << mode;
                if (mode == QDRW_MODE_APPEND) {
                    // The stream number is taken from the file, since the smallest file has no
                    // streams and the trace has one; the abandoned stream is therefore 0 in one
                    // and 1 in the other.
                    unsigned int streams = 0;
                    ASSERT_EQ(QDRW_get_number_data_streams(h, &streams), 0u);
                    writeStream(h, streams, L"abandoned", 2);
                }
                // The abort serves as the close in read mode too, and there it must leave the file
                // as it was.
                EXPECT_EQ(QDRW_abort_cleanup_and_close(h), 0u);
            }
            // Compared inside EXPECT_TRUE so that a failure prints the mode and not two binary
            // strings.
            EXPECT_TRUE(fileBytes(path) == bytes) << "changed by mode " << mode;
        }
    }
}

// Zero is the one accepted id. The others include a lowest-bit, a highest-bit and an all-bits
// value, so a check that looked at part of the four bytes would let one of them through.
INSTANTIATE_TEST_SUITE_P(Ids, QdrwEndChunkTest,
                         testing::Values(EndChunk{"zero", 0, true}, EndChunk{"one", 1, false},
                                         EndChunk{"seven", 7, false}, EndChunk{"stream_number", 0x20, false},
                                         EndChunk{"high_bit", 0x80000000u, false},
                                         EndChunk{"all_ones", 0xFFFFFFFFu, false}),
                         [](const testing::TestParamInfo<EndChunk>& info) { return std::string(info.param.name); });

// Aborts with a stream still open, after which the file must be gone. A null handle is accepted
// too and answers 0.
TEST(QdrwTest, AbortOfANewFileRemovesIt) {
    const std::string path = scratch("aborted.qd7");
    QDRW_HANDLE h = nullptr;
    ASSERT_EQ(QDRW_open(&h, widen(path).c_str(), QDRW_MODE_CREATE), 0u);
    ASSERT_EQ(QDRW_writing_stream(h, 0), 0u);
    EXPECT_EQ(QDRW_abort_cleanup_and_close(h), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(QDRW_abort_cleanup_and_close(nullptr), 0u);
}

// Each refused call must leave the handle usable, because the test goes on working with it. Known
// operations at the wrong moment answer QDRW_E_STATE, while section numbers outside the range
// answer QDRW_E_INVALID.
TEST(QdrwTest, OperationsOutOfOrderAreRefused) {
    const std::string path = scratch("order.qd7");
    QDRW_HANDLE h = nullptr;
    ASSERT_EQ(QDRW_open(&h, widen(path).c_str(), QDRW_MODE_CREATE), 0u);
    const uint64_t record = 1;
    // Streams are numbered from 0 without gaps, so stream 1 cannot be the first.
    EXPECT_EQ(QDRW_writing_stream(h, 1), QDRW_E_STREAM);
    ASSERT_EQ(QDRW_writing_stream(h, 0), 0u);
    EXPECT_EQ(QDRW_add_data(h, 0, 8, &record), QDRW_E_STATE);  // section 2 not open
    ASSERT_EQ(QDRW_writing_stream_section(h, 0, 2), 0u);
    EXPECT_EQ(QDRW_writing_stream_section(h, 0, 2), QDRW_E_STATE);
    // The refused second opening did not close the section: data can still be added to it.
    EXPECT_EQ(QDRW_add_data(h, 0, 8, &record), 0u);
    EXPECT_EQ(QDRW_writing_stream_section(h, 0, 5), QDRW_E_INVALID);
    EXPECT_EQ(QDRW_writing_section(h, 9), QDRW_E_INVALID);
    // Closing succeeds although the stream and its data section were not ended.
    EXPECT_EQ(QDRW_close(h), 0u);
}

// The conversion is called twice: first with a null buffer to learn the count, then with a buffer
// of that many wide characters.
TEST(QdrwTest, Utf8ConversionAnswersTheLengthFirst) {
    unsigned int count = 0;
    // The literal is split before the last letter because "e" is a hexadecimal digit and would
    // otherwise be read as part of the \x9f escape.
    EXPECT_EQ(QDRW_convert_utf8_to_wcs("Gr\xc3\xbc\xc3\x9f" "e", nullptr, &count), QDRW_E_NEED_BUFFER);
    EXPECT_EQ(count, 6u);  // five characters and the terminator
    std::vector<wchar_t> buffer(count);
    EXPECT_EQ(QDRW_convert_utf8_to_wcs("Gr\xc3\xbc\xc3\x9f" "e", buffer.data(), &count), 0u);
    EXPECT_STREQ(buffer.data(), L"Gr\u00fc\u00dfe");
    unsigned int small = 2;
    // "abc" needs four places with its terminator. A buffer that is present but too small answers
    // QDRW_E_INVALID; QDRW_E_NEED_BUFFER was the answer to the null buffer.
    EXPECT_EQ(QDRW_convert_utf8_to_wcs("abc", buffer.data(), &small), QDRW_E_INVALID);
}

struct Damage {
    const char* name;
    // Edits the file's bytes in place. The rows give lambdas without captures, which convert to
    // this plain function pointer.
    void (*apply)(std::string& bytes);
};

class QdrwDamagedFileTest : public testing::TestWithParam<Damage> {};

// Writes a good trace, applies one row's edit to its bytes and writes them back, so the edit is
// the sole reason for the refusal. The handle must stay null as well.
TEST_P(QdrwDamagedFileTest, IsRefusedAsNotATraceFile) {
    const std::string path = writeTrace(std::string("damaged-") + GetParam().name + ".qd7");
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    GetParam().apply(bytes);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    QDRW_HANDLE h = nullptr;
    EXPECT_EQ(QDRW_open(&h, widen(path).c_str(), QDRW_MODE_READ), QDRW_E_FORMAT);
    EXPECT_EQ(h, nullptr);
}

// A chunk put in before the end chunk (the file's last 16 bytes).
void insertChunk(std::string& b, uint32_t tag, uint32_t id, const std::string& payload) {
    // Builds the 16-byte head: tag at 0, id at 4 and the 64-bit payload length at 8. The values
    // are copied in the machine's byte order, so this matches the file format on a little-endian
    // machine.
    std::string chunk(16, '\0');
    const uint64_t length = payload.size();
    std::memcpy(&chunk[0], &tag, 4);
    std::memcpy(&chunk[4], &id, 4);
    std::memcpy(&chunk[8], &length, 8);
    // Putting the chunk in front of the end chunk keeps the file's closing intact, and the length
    // in the head is correct, so the reader has to object to the payload or the id.
    b.insert(b.size() - 16, chunk + payload);
}

// The first chunk after the 16-byte header begins stream 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, QdrwDamagedFileTest,
    testing::Values(Damage{"magic", [](std::string& b) { b[0] = 'X'; }},
                    Damage{"truncated", [](std::string& b) { b.resize(b.size() - 20); }},
                    Damage{"no_end", [](std::string& b) { b.resize(b.size() - 16); }},
                    Damage{"chunk_past_end",
                           [](std::string& b) {
                               // The first chunk starts at 16 and its length field 8 bytes later;
                               // 2^40 bytes is far more than the small file holds.
                               const uint64_t huge = 1ull << 40;
                               std::memcpy(&b[16 + 8], &huge, 8);
                           }},
                    Damage{"stream_never_begun",
                           [](std::string& b) {
                               // The id follows the 4-byte tag, at 20. The chunk that begins the
                               // stream now names stream 5, while the chunks after it still belong
                               // to stream 0.
                               const uint32_t id = 5;
                               std::memcpy(&b[16 + 4], &id, 4);
                           }},
                    Damage{"text_longer_than_file",
                           [](std::string& b) {
                               // The stream info's first text length sits after its 64 fixed bytes.
                               const size_t at = b.find(std::string("\x28\0\0\0\0\0\0\0", 8));
                               ASSERT_NE(at, std::string::npos);
                               // At four bytes a character this claims 0xFFFFFFFC bytes, the
                               // largest such length that still fits in 32 bits. It is also
                               // distinct from 0xFFFFFFFF, which marks a missing text.
                               const uint32_t len = 0x3FFFFFFF;
                               // Skips the 16-byte chunk head and the 64 fixed bytes to reach the
                               // length of the command line.
                               std::memcpy(&b[at + 16 + 64], &len, 4);
                           }},
                    Damage{"bytes_after_end", [](std::string& b) { b += "tail"; }},
                    Damage{"event_count_beyond_chunk",
                           [](std::string& b) {
                               std::string payload(360, '\0');
                               // The count is the payload's first word and claims about four
                               // billion entries, while the payload is 360 bytes long.
                               const uint32_t count = 0xFFFFFFFFu;
                               std::memcpy(&payload[0], &count, 4);
                               insertChunk(b, 0x24, 0, payload);
                           }},
                    // An OS list of no records, then four bytes no record claims.
                    Damage{"counted_list_with_stray_bytes",
                           [](std::string& b) { insertChunk(b, 0x15, 0, std::string(4, '\0') + "tail"); }},
                    Damage{"global_section_out_of_range",
                           [](std::string& b) { insertChunk(b, 0x12, 252, std::string(4, '\0')); }},
                    Damage{"field_beyond_any_record",
                           [](std::string& b) {
                               // The first descriptor chunk of stream 0; its field offset follows the entry size.
                               const size_t at = b.find(std::string("\x25\0\0\0\0\0\0\0", 8));
                               ASSERT_NE(at, std::string::npos);
                               // Adding the field's 8 bytes gives 0x7FFFFF08, which does not wrap
                               // in 32 bits, so the refusal has to come from the limit on a
                               // record's length, 1 MiB.
                               const uint32_t offset = 0x7FFFFF00u;
                               std::memcpy(&b[at + 16 + 4], &offset, 4);
                           }}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST(QdrwTest, DumpToolPrintsStreamsDescriptorsAndRecords) {
    const std::string path = writeTrace("dump.qd7", 2);
    const std::string command = std::string(QD7DUMP_PATH) + " " + path;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    // Reads until the tool closes its output, so that it is not cut off by a closed pipe before
    // pclose collects its status.
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    EXPECT_EQ(::pclose(pipe), 0);
    // Two records of 16 bytes make the 32 data bytes. The sections are listed in rising order
    // although writeStream opens section 2 first.
    EXPECT_NE(out.find("stream 0: sections 1 2 3 4; 32 data bytes, record size 16"), std::string::npos) << out;
    EXPECT_NE(out.find("text: \"Sampling Data Stream\""), std::string::npos) << out;
    EXPECT_NE(out.find("field offset=8 size=8 type=7 sub_type=6 name=\"Triple\""), std::string::npos) << out;
    // Record 1 begins at byte 16 of the stream and holds 1 and 3 as little-endian 64-bit words,
    // hence 01, seven zero bytes and 03.
    EXPECT_NE(out.find("record at 16\n    000000: 01 00 00 00 00 00 00 00 03 00"), std::string::npos) << out;
}

// qd7dump shows each record whole and at its place, though the trace may cut it
// anywhere: between the calls that added the records, or where a read of 64 KiB
// ends (24-byte records: 65,536 bytes end inside record 2,730).
struct CutRecords {
    // The pieces of a row must add up to `records` * 24 bytes, which writeStream checks. `count`
    // is the text given to -n, and `shown` is how many records must then be printed.
    const char* name;
    unsigned int records;
    std::vector<unsigned int> pieces;  // the bytes of each call that added records
    const char* count;
    unsigned int shown;
};

void PrintTo(const CutRecords& row, std::ostream* out) { *out << row.name; }

class DumpToolCutRecords : public testing::TestWithParam<CutRecords> {};

// The records qd7dump printed: each one's place and its bytes, from its hex lines.
std::vector<std::pair<uint64_t, std::string>> shownRecords(const std::string& out) {
    // Collects the records in the order printed. Lines before the first record are passed over,
    // because hex lines count only once a record has begun.
    std::vector<std::pair<uint64_t, std::string>> records;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Calling rfind with position 0 tests for a prefix. The prefix is 12 characters long, so
        // the decimal place starts at index 12.
        if (line.rfind("  record at ", 0) == 0) {
            records.emplace_back(std::stoull(line.substr(12)), "");
        } else if (!records.empty() && line.rfind("    ", 0) == 0 && line.size() > 11 && line[10] == ':') {
            // A hex line is four spaces, a six-digit offset and a colon at index 10, so the bytes
            // begin at 11. They are appended to the current record, which joins the lines of a
            // record that needs more than one.
            std::istringstream bytes(line.substr(11));
            for (unsigned int byte = 0; bytes >> std::hex >> byte;) {
                records.back().second += static_cast<char>(byte);
            }
        }
    }
    return records;
}

TEST_P(DumpToolCutRecords, ShowsEachRecordWhole) {
    const CutRecords& row = GetParam();
    // 24 does not divide 65,536: 2,730 records take 65,520 bytes, which leaves 16 bytes of the
    // next one in the same read.
    constexpr uint32_t c_recordBytes = 24;
    const std::string trace =
        writeTrace(std::string("cut-records-") + row.name + ".qd7", row.records, c_recordBytes, row.pieces);
    const hxtest::ProgramRun run = hxtest::runProgram(QD7DUMP_PATH, {"-n", row.count, trace}, hxtest::scratchDir());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto records = shownRecords(run.out);
    // Stops before the loop could index past the records found, and limits the message to the
    // first 4,096 characters of what may be a very long output.
    ASSERT_EQ(records.size(), row.shown) << run.out.substr(0, 4096);
    for (unsigned int i = 0; i < row.shown; ++i) {
        const uint64_t words[3] = {recordWord(i, 0), recordWord(i, 1), recordWord(i, 2)};
        // The printed place is the byte offset within the stream's records, as if they had been
        // added in one call: record 2 is at 48.
        ASSERT_EQ(records[i].first, uint64_t{i} * c_recordBytes) << "record " << i;
        ASSERT_EQ(records[i].second, std::string(reinterpret_cast<const char*>(words), sizeof words)) << "record " << i;
    }
}

// The pieces 20 and 76 cut record 0 four bytes before its end. In the ten-call row no call holds a
// full record. The 72,000-byte call is cut by the read size alone, and in the last row 30,004 =
// 1,250 * 24 + 4 adds a cut inside record 1,250 to those of the reads.
INSTANTIATE_TEST_SUITE_P(
    Rows, DumpToolCutRecords,
    testing::Values(CutRecords{"between_two_calls", 4, {20, 76}, "4", 4},
                    CutRecords{"first_between_two_calls", 4, {20, 76}, "1", 1},
                    CutRecords{"count_past_the_records", 4, {20, 76}, "100", 4},
                    CutRecords{"calls_shorter_than_a_record", 4, {10, 10, 10, 10, 10, 10, 10, 10, 10, 6}, "4", 4},
                    CutRecords{"where_a_read_ends", 3000, {72000}, "3000", 3000},
                    CutRecords{"by_calls_and_by_reads", 6000, {30004, 113996}, "6000", 6000}),
    [](const testing::TestParamInfo<CutRecords>& info) { return std::string(info.param.name); });

// qd7dump refuses what is not a regular file, at once and with the reason.
TEST(QdrwTest, DumpToolRefusesWhatIsNotARegularFile) {
    const std::string fifo = scratch("dump-fifo.qd7");
    const std::string loop = scratch("dump-loop.qd7");
    // Clears what an earlier run may have left, since mkfifo and symlink both fail when the name
    // exists.
    std::remove(fifo.c_str());
    std::remove(loop.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A link that points at itself cannot be resolved, so opening it fails with the system's
    // message for too many links.
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    struct Case {
        std::string path;
        const char* reason;
    };
    for (const Case& c : {Case{fifo, "not a regular file"}, Case{loop, "Too many levels of symbolic links"}}) {
        // Opening a FIFO that has no writer can block for ever, so `timeout` bounds the run. It
        // ends with 124 when the time is up, which the check for status 1 rejects. popen captures
        // standard output alone, hence the redirection.
        const std::string command = "timeout 20 " + std::string(QD7DUMP_PATH) + " " + c.path + " 2>&1";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        const int status = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.path << ": " << status;
        EXPECT_NE(out.find(std::string("cannot open ") + c.path + ": " + c.reason), std::string::npos) << out;
    }
    QDRW_HANDLE h = nullptr;
    // The library must also return at once for the FIFO, and it reports a failure to open, not a
    // malformed file.
    EXPECT_EQ(QDRW_open(&h, widen(fifo).c_str(), QDRW_MODE_READ), QDRW_E_OPEN);
}

// qd7dump shows a stream's records as it reads them: under an address-space limit
// of 16 MiB (the program itself needs about 6), a count past a 16 MiB stream's
// records, or a count of 16 MiB of records of an 8 GiB stream, shows every record
// asked for. The traces are sparse files of 16-byte records, all zero but the
// last, {1, 3}; the output is counted as it comes, never kept whole.
struct LargeDump {
    const char* name;
    uint64_t dataBytes;
    const char* count;
    uint64_t records;
};

void PrintTo(const LargeDump& row, std::ostream* out) { *out << row.name; }

class DumpToolLargeTrace : public testing::TestWithParam<LargeDump> {};

constexpr rlim_t c_dumpAddressSpace = rlim_t{16} << 20;

// A trace whose stream 0 holds `dataBytes` of records: the first data chunk of a
// written trace of two records grows into a hole, the rest of the file follows it.
void writeSparseTrace(const std::string& path, uint64_t dataBytes) {
    // Takes a small written trace apart and puts it back with a gap, so the file has a valid
    // layout but needs almost no disk space. `dataBytes` must be a multiple of 16 that leaves room
    // for the closing record.
    std::string bytes;
    {
        std::ifstream in(writeTrace("large-dump-source.qd7", 2), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Looks for the head of the first data chunk: tag 0x26, id 0 and length 16. The two records
    // were added in two calls, so each has a chunk of its own.
    const size_t at = bytes.find(std::string("\x26\0\0\0\0\0\0\0\x10\0\0\0\0\0\0\0", 16));
    ASSERT_NE(at, std::string::npos);
    // The second chunk keeps its 16 bytes with the record {1, 3}, and the first supplies the
    // remainder: for 16 MiB that is 16,777,216 - 16 = 16,777,200 bytes.
    const uint64_t firstChunk = dataBytes - 16;
    std::memcpy(&bytes[at + 8], &firstChunk, 8);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Skips the first chunk's 16-byte head and its 16-byte record, which was all zero and is
    // replaced by the hole.
    const std::string rest = bytes.substr(at + 32);
    EXPECT_EQ(::pwrite(fd, bytes.data(), at + 16, 0), static_cast<ssize_t>(at + 16));
    // Writing past the end leaves a hole that reads as zeros, exactly the payload the enlarged
    // length announces.
    EXPECT_EQ(::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(at + 16 + firstChunk)),
              static_cast<ssize_t>(rest.size()));
    ::close(fd);
}

// Runs the tool in a child with a lowered address-space limit and parses its output while it
// arrives, keeping a count, the last record's lines and nothing more.
TEST_P(DumpToolLargeTrace, ShowsEveryRecordAskedForInBoundedMemory) {
    const LargeDump& row = GetParam();
    const std::string trace = scratch(std::string("large-dump-") + row.name + ".qd7");
    writeSparseTrace(trace, row.dataBytes);
    // A local object's destructor removes the trace on each way out, including the early return of
    // a failed ASSERT.
    struct Remove {
        std::string path;
        ~Remove() { std::remove(path.c_str()); }
    } remove{trace};
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Standard error goes to a file, so it needs no reader while the parent is busy with the pipe.
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The sanitizers reserve far more address space than any limit that means something.
#ifndef HXTEST_ADDRESS_SANITIZER
        const rlimit limit{c_dumpAddressSpace, c_dumpAddressSpace};
        // Set after the fork so that it binds the child alone, and it stays in force across the
        // exec. The status 126 tells this failure from the 127 of a failed redirection or exec.
        if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
#endif
        if (::dup2(out[1], 1) < 0 || ::dup2(::fileno(err), 2) < 0) _exit(127);
        ::execl(QD7DUMP_PATH, QD7DUMP_PATH, "-n", row.count, trace.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    uint64_t records = 0;
    std::string line, lastRecord, lastBytes, previous;
    char buffer[1 << 16];
    // The read returns 0 once no write end of the pipe is open, which is why the parent closed its
    // own copy first. Otherwise this loop would not end.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            ASSERT_EQ(errno, EINTR);
            continue;
        }
        // Lines are put together one character at a time because a read may end in the middle of
        // one; the unfinished part stays in `line` for the next read.
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            if (line.rfind("  record at ", 0) == 0) {
                ++records;
                lastRecord = line;
            } else if (previous.rfind("  record at ", 0) == 0) {
                // Keeps the line that directly follows a record's heading. A 16-byte record fits
                // on one hex line, so that is the whole record.
                lastBytes = line;
            }
            // Swapping hands the finished line over without copying it and lets `line` reuse the
            // other string's memory.
            previous.swap(line);
            line.clear();
        }
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string errors = hxtest::readAll(err);
    std::fclose(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << errors;
    EXPECT_EQ(errors, "");
    EXPECT_EQ(records, row.records);
    const uint64_t last = row.records - 1;
    EXPECT_EQ(lastRecord, "  record at " + std::to_string(last * 16));
    // The closing {1, 3} is expected when the last record shown is also the stream's last. That
    // holds for 1,048,576 records of a 16 MiB stream; in the 8 GiB rows the last one shown lies in
    // the hole and is all zero.
    EXPECT_EQ(lastBytes, last * 16 == row.dataBytes - 16
                             ? "    000000: 01 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00"
                             : "    000000: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DumpToolLargeTrace,
    testing::Values(LargeDump{"count_past_the_records", uint64_t{16} << 20, "1152921504606846976", 1u << 20},
                    LargeDump{"count_within_an_8_GiB_stream", uint64_t{8} << 30, "1048576", 1u << 20},
                    LargeDump{"few_records_of_an_8_GiB_stream", uint64_t{8} << 30, "8", 8}),
    [](const testing::TestParamInfo<LargeDump>& info) { return std::string(info.param.name); });

// qd7dump whose output cannot be written (standard output on a full device) says so
// on standard error and ends with status 1, whether the output fails at the end or
// while records are shown ("@" stands for a trace of `records` records of 16 bytes).
// It stops showing at the first write that failed: it tries no more writes than
// the lines of one read of records (64 KiB, 4,096 records, about 320 KiB of text)
// need, where all of 4,000,000 records would need some 300 MiB.
struct DumpToFullDevice {
    const char* name;
    std::vector<std::string> args;
    // At 500 the trace comes from writeTrace; a larger count makes the test use a sparse file
    // instead.
    uint64_t records = 500;
};

void PrintTo(const DumpToFullDevice& row, std::ostream* out) { *out << row.name; }

class DumpToolOutputLost : public testing::TestWithParam<DumpToFullDevice> {};

// The writes the header lines and the lines of one read of records need, with
// standard output's buffer on a device (4 KiB or more), and the line on standard
// error: about 80.
constexpr long long c_oneReadOfWrites = 100;

// A run of qd7dump with standard output on /dev/full: its status, what it said on
// standard error, and the writes it tried (the system's count, read once it has
// ended and before it is reaped; -1 when the system keeps none).
struct LostOutputRun {
    int status = -1;
    std::string err;
    long long writes = -1;
};

// The arguments are prepared before the fork, so the child has nothing left to do but redirect and
// exec. Failures to set up leave the default -1 in the result.
LostOutputRun runToFullDevice(const std::vector<std::string>& args) {
    std::vector<std::string> words{QD7DUMP_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of `words`, which must not be changed or moved until
    // the exec.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    LostOutputRun run;
    std::FILE* err = std::tmpfile();
    if (err == nullptr) return run;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // Every write to this device fails with "No space left on device".
        const int full = ::open("/dev/full", O_WRONLY);
        if (full < 0 || ::dup2(full, 1) < 0 || ::dup2(::fileno(err), 2) < 0) _exit(127);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    siginfo_t ended{};
    // WNOWAIT waits for the end but leaves the child unreaped, so its entry under /proc can still
    // be read. The waitpid below then reaps it.
    if (child > 0 && ::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) == 0) {
        std::ifstream io("/proc/" + std::to_string(child) + "/io");
        long long value = 0;
        // The file consists of pairs of a name with its colon and a number. If it cannot be
        // opened, the loop does not run and the count stays at -1.
        for (std::string key; io >> key >> value;) {
            if (key == "syscw:") run.writes = value;
        }
    }
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child) {
        // A death by signal becomes 128 plus the signal number, as in a shell, so it cannot be
        // mistaken for the expected status 1.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    run.err = hxtest::readAll(err);
    std::fclose(err);
    return run;
}

TEST_P(DumpToolOutputLost, IsSaidAndFails) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const DumpToFullDevice& row = GetParam();
    const std::string trace = scratch(std::string("full-device-") + row.name + ".qd7");
    // 4,000,000 records are 64,000,000 bytes, which writeTrace would have to build in memory; the
    // sparse file avoids that.
    if (row.records > 500) {
        writeSparseTrace(trace, row.records * 16);
    } else {
        writeTrace(std::string("full-device-") + row.name + ".qd7", static_cast<unsigned int>(row.records));
    }
    struct Remove {
        std::string path;
        ~Remove() { std::remove(path.c_str()); }
    } remove{trace};
    std::vector<std::string> args = row.args;
    for (std::string& arg : args) {
        if (arg == "@") arg = trace;
    }
    const LostOutputRun run = runToFullDevice(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "qd7dump: cannot write standard output: No space left on device\n");
    // Placed after the status and message checks, so those still count on a system without the
    // write counter.
    if (run.writes < 0) GTEST_SKIP() << "the system keeps no count of a process's writes (/proc/<pid>/io)";
    EXPECT_LE(run.writes, c_oneReadOfWrites);
}

// The help text and a single record are short enough to stay in the output buffer, so their loss
// shows at the final flush. The 500 records overflow it, and the last two rows fail long before
// the 4,000,000 records are shown.
INSTANTIATE_TEST_SUITE_P(Rows, DumpToolOutputLost,
                         testing::Values(DumpToFullDevice{"help", {"--help"}},
                                         DumpToFullDevice{"records_in_one_buffer", {"-n", "1", "@"}},
                                         DumpToFullDevice{"records_past_one_buffer", {"-n", "500", "@"}},
                                         DumpToFullDevice{"records_past_one_read", {"-n", "4000000", "@"}, 4000000},
                                         DumpToFullDevice{"every_record_past_one_read",
                                                          {"-n", "1152921504606846976", "@"},
                                                          4000000}),
                         [](const testing::TestParamInfo<DumpToFullDevice>& info) {
                             return std::string(info.param.name);
                         });

// qd7dump's command line: "@" stands for a trace of 12 records. An argument that begins
// with "-" is an option, never the file; -h and --help print the usage on standard
// output, any other line it cannot take prints it on standard error with status 2.
struct DumpCommandLine {
    const char* name;
    std::vector<std::string> args;
    int status;
    // The three kinds of outcome share this field: 0 is a valid run that shows no records, which
    // is why the usage needs -1.
    int records;  // "record at" lines printed; -1: none, the usage instead
};

void PrintTo(const DumpCommandLine& row, std::ostream* out) { *out << row.name; }

class DumpToolCommandLine : public testing::TestWithParam<DumpCommandLine> {};

TEST_P(DumpToolCommandLine, IsTakenOrAnsweredWithTheUsage) {
    const DumpCommandLine& row = GetParam();
    const std::string trace = writeTrace(std::string("command-line-") + row.name + ".qd7", 12);
    std::vector<std::string> args = row.args;
    for (std::string& arg : args) {
        if (arg == "@") arg = trace;
    }
    const hxtest::ProgramRun run = hxtest::runProgram(QD7DUMP_PATH, args, hxtest::scratchDir());
    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    const std::string usage = "usage: qd7dump [-n records-per-stream] file.qd7\n";
    if (row.records == -1) {
        // The status decides which stream carries the usage: standard output for 0, standard error
        // for 2. The other one must be empty.
        EXPECT_EQ(row.status == 0 ? run.out : run.err, usage);
        EXPECT_EQ(row.status == 0 ? run.err : run.out, "");
        return;
    }
    EXPECT_EQ(run.err, "");
    size_t lines = 0;
    // Searching on from one past each hit counts the headings without splitting the output into
    // lines.
    for (size_t at = run.out.find("  record at "); at != std::string::npos; at = run.out.find("  record at ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, static_cast<size_t>(row.records)) << run.out;
}

// Without -n the tool shows 8 of the 12 records. The option has to come before the file, help is
// accepted only on its own, and the count must be a complete unsigned number: "2x", "-1" and
// twenty nines, which exceed 64 bits, are turned away.
INSTANTIATE_TEST_SUITE_P(
    Rows, DumpToolCommandLine,
    testing::Values(DumpCommandLine{"file", {"@"}, 0, 8}, DumpCommandLine{"count", {"-n", "2", "@"}, 0, 2},
                    DumpCommandLine{"count_zero", {"-n", "0", "@"}, 0, 0},
                    // 2^60 records of 16 bytes: a product that wraps to 0 would show none.
                    DumpCommandLine{"count_past_the_records", {"-n", "1152921504606846976", "@"}, 0, 12},
                    DumpCommandLine{"long_help", {"--help"}, 0, -1}, DumpCommandLine{"short_help", {"-h"}, 0, -1},
                    DumpCommandLine{"nothing", {}, 2, -1}, DumpCommandLine{"unknown_option", {"-x"}, 2, -1},
                    DumpCommandLine{"unknown_option_and_file", {"-x", "@"}, 2, -1},
                    DumpCommandLine{"dash", {"-"}, 2, -1}, DumpCommandLine{"help_and_file", {"--help", "@"}, 2, -1},
                    DumpCommandLine{"count_without_file", {"-n", "2"}, 2, -1},
                    DumpCommandLine{"count_alone", {"-n"}, 2, -1},
                    DumpCommandLine{"count_not_a_number", {"-n", "x", "@"}, 2, -1},
                    DumpCommandLine{"count_with_tail", {"-n", "2x", "@"}, 2, -1},
                    DumpCommandLine{"count_negative", {"-n", "-1", "@"}, 2, -1},
                    DumpCommandLine{"count_too_large", {"-n", "99999999999999999999", "@"}, 2, -1},
                    DumpCommandLine{"count_then_option", {"-n", "2", "-h"}, 2, -1},
                    DumpCommandLine{"count_after_file", {"@", "-n", "2"}, 2, -1},
                    DumpCommandLine{"two_files", {"@", "@"}, 2, -1}),
    [](const testing::TestParamInfo<DumpCommandLine>& info) { return std::string(info.param.name); });

}  // namespace
