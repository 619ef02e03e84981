/*
 * Checks the section reader on section files built in memory and written to a scratch directory.
 * walk() takes the reader through a whole file, calling readDescriptor() and then readPayload() or
 * forEachRecord() according to the sorting level, and gathers the outcome in a Walk. The
 * round-trip tests compare that with the bytes put in, the table of bad inputs with an expected
 * result, error text and counts. The last test drives the reader directly, since it must shorten
 * the file between the reader's construction and its reads.
 */
#include "resultfile/section_reader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "base/test_loggers.h"
#include "resultfile/section_test_util.h"
#include "../../tests/support/fake_tree.h"
#include "log_expectation.h"

namespace {

using hxtest::append;
using hxtest::record;
using hxtest::section;

// The outcome of one pass over a file. rc is 0 at the end of the file and -1 when a descriptor or
// payload failed; sections also counts a section whose payload then fails.
struct Walk {
    int rc = 0;
    std::string error;
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint8_t> metadata;
    uint64_t skipped = 0;
    int sections = 0;
};

// Reads every section of `bytes` as the result-file reader does.
Walk walk(const std::vector<uint8_t>& bytes) {
    const std::string path = hxtest::scratchDir() + "/sections.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before fopen() opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    FILE* file = fopen(path.c_str(), "rb");
    pwr::SectionReader reader(file);
    Walk w;
    pwr::CollectionDescriptor d;
    while ((w.rc = reader.readDescriptor(d)) == 1) {
        ++w.sections;
        // Fresh for each section: it stays at 0 bytes for metadata and for a walk that fails, so
        // the sum below takes in completed record walks only.
        pwr::RecordTail tail;
        const int rc = d.sortingLevel == pwr::SORTING_GLOBAL
                           ? reader.readPayload(d.byteCount, w.metadata)
                           : reader.forEachRecord(
                                 d.byteCount,
                                 [&](const uint8_t* r, size_t n) {
                                     // The record is copied because its pointer leads into the
                                     // reader's work memory, which is moved and refilled for the
                                     // next piece.
                                     w.records.emplace_back(r, r + n);
                                     return 0;
                                 },
                                 &tail);
        w.skipped += tail.bytes;
        if (rc != 0) {
            w.rc = rc;
            break;
        }
    }
    w.error = reader.error();
    fclose(file);
    return w;
}

TEST(CollectionDescriptorTest, EncodesFieldsAndHeader) {
    pwr::CollectionDescriptor d;
    d.byteCount = 0x0102030405060708ULL;
    d.sortingLevel = 1;
    // Longer than the UUID field, so encoding has to cut it to the 36 characters before the
    // closing NUL at byte 46, the last of the 47.
    d.clockUUID = "8ad42930-517d-11e5-b970-0800200c9a66-and-too-long";
    uint8_t raw[pwr::c_collectionDescriptorSize];
    d.encode(raw);
    // The count is stored low byte first: 0x0102030405060708 gives 0x08 at byte 0 and 0x01 at byte
    // 7.
    EXPECT_EQ(raw[0], 0x08);
    EXPECT_EQ(raw[7], 0x01);
    EXPECT_EQ(raw[8], 1);
    EXPECT_EQ(raw[46], 0) << "the UUID field ends in a NUL";
    const auto back = pwr::CollectionDescriptor::decode(raw);
    EXPECT_EQ(back.byteCount, d.byteCount);
    EXPECT_EQ(back.clockUUID, "8ad42930-517d-11e5-b970-0800200c9a66");
    EXPECT_EQ(pwr::resultFileHeader(0x010203), 0x8000000000010203ULL);
}

TEST(SectionReaderTest, RecordsComeBackIntactAcrossPieces) {
    std::vector<uint8_t> payload;
    for (int i = 0; i < 40; ++i) {
        append(payload, record(100 + i, static_cast<uint16_t>(i % 5), static_cast<uint16_t>(i * 997 % 3000), i));
    }
    // It takes 15 + 65,535 = 65,550 bytes with its header. The empty record after it shows that
    // the walk finds the next header directly behind.
    append(payload, record(1000, 3, 0xFFFF, 1));  // the largest legal record
    append(payload, record(1001, 2, 0));
    std::vector<uint8_t> file = section({1, 2, 3}, pwr::SORTING_GLOBAL);
    append(file, section(payload, pwr::SORTING_PER_CPU));
    const Walk w = walk(file);
    EXPECT_EQ(w.rc, 0);
    EXPECT_EQ(w.sections, 2);
    EXPECT_EQ(w.metadata, (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(w.records.size(), 42u);
    std::vector<uint8_t> joined;
    for (const auto& r : w.records) append(joined, r);
    EXPECT_EQ(joined, payload);
    EXPECT_EQ(pwr::recordCpu(w.records[40].data()), 3);
    EXPECT_EQ(pwr::recordPayloadLength(w.records[40].data()), 0xFFFF);
}

// Several megabytes of records, large ones among them, so records lie across every
// boundary of the pieces the reader works in.
TEST(SectionReaderTest, LongSectionsComeBackIntactAcrossPieces) {
    std::vector<uint8_t> payload;
    size_t count = 0;
    // Runs until the payload reaches 5,255,225 bytes; count keeps the number of records, which
    // follows from their lengths.
    for (int i = 0; payload.size() < (5u << 20) + 12345; ++i, ++count) {
        const uint16_t length = i % 50 == 7 ? 0xFFFF : static_cast<uint16_t>(i * 7919 % 1500);
        append(payload, record(5000 + i, static_cast<uint16_t>(i % 3), length, static_cast<uint8_t>(i)));
    }
    std::vector<uint8_t> file = section(payload, pwr::SORTING_PER_CPU);
    // The descriptor of this second section is found only if the walk of the first consumed
    // exactly its byte count.
    append(file, section(record(9, 1, 3), pwr::SORTING_PER_CPU));
    const Walk w = walk(file);
    EXPECT_EQ(w.rc, 0);
    EXPECT_EQ(w.sections, 2);
    EXPECT_EQ(w.skipped, 0u);
    ASSERT_EQ(w.records.size(), count + 1);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < count; ++i) append(joined, w.records[i]);
    EXPECT_EQ(joined, payload);
    EXPECT_EQ(w.records.back(), record(9, 1, 3));
}

struct BadInput {
    const char* name;
    std::vector<uint8_t> bytes;
    int rc;
    const char* error;  // part of the reader's error text; empty when none
    size_t records;
    uint64_t skipped;
};

// A whole record of 15 + 4 = 19 bytes, then the first 20 of another's 55 bytes: its full header
// and 5 payload bytes, so the walk knows the length but cannot complete it.
std::vector<uint8_t> cutRecord() {
    std::vector<uint8_t> payload = record(1, 0, 4);
    std::vector<uint8_t> half = record(2, 1, 40);
    payload.insert(payload.end(), half.begin(), half.begin() + 20);
    return payload;
}

std::vector<uint8_t> withTail(std::vector<uint8_t> bytes, size_t n) {
    bytes.resize(bytes.size() + n, 0xAB);
    return bytes;
}

std::vector<uint8_t> truncated(std::vector<uint8_t> bytes, size_t cut) {
    bytes.resize(bytes.size() - cut);
    return bytes;
}

class SectionReaderBadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(SectionReaderBadInputTest, FailsClearlyWithoutReadingPastTheFile) {
    const BadInput& c = GetParam();
    const Walk w = walk(c.bytes);
    EXPECT_EQ(w.rc, c.rc);
    EXPECT_TRUE(hxtest::logShows(w.error, c.error));
    EXPECT_EQ(w.records.size(), c.records);
    EXPECT_EQ(w.skipped, c.skipped);
}

// huge_count uses UINT64_MAX - 1 because section() takes UINT64_MAX to mean the payload's own
// size. A record with 8 payload bytes has 23 in all, so a count of 24 is one too many, and cutting
// 3 leaves 20. In record_longer_than_section the count of 100 fits the file but not the 515-byte
// record: 100 bytes are skipped, then record bytes are read as a descriptor with a far too large
// count. The 30 garbage bytes are fewer than a descriptor's 47 and count as the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, SectionReaderBadInputTest,
    ::testing::Values(
        BadInput{"empty", {}, 0, "", 0, 0},
        BadInput{"partial_descriptor", std::vector<uint8_t>(20, 0), 0, "", 0, 0},
        BadInput{"huge_count", section({}, 1, UINT64_MAX - 1), -1, "runs past the end of the file", 0, 0},
        BadInput{"count_one_past_end", section(record(1, 0, 8), 1, 24), -1, "runs past the end of the file", 0, 0},
        BadInput{"huge_metadata_count", section({1}, 2, 1ULL << 40), -1, "runs past the end of the file", 0, 0},
        BadInput{"payload_cut", truncated(section(record(1, 0, 8), 1), 3), -1, "(20 bytes left)", 0, 0},
        BadInput{"incomplete_last_record", section(cutRecord(), 1), 0, "", 1, 20},
        BadInput{"record_longer_than_section", section(record(1, 0, 500), 1, 100, "x"), -1, "runs past", 0, 100},
        BadInput{"garbage_after_section", withTail(section(record(1, 0, 2), 1), 30), 0, "", 1, 0}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

// A read that finds nothing fails with the system's error number and text of that read:
// none (0, "Success") at the end of a file that shrank after the reader took its size, the
// stream's error otherwise. Only the collector records' read warns about it itself (and
// says on standard error which of the two it met).
TEST(SectionReaderTest, AReadThatFindsNothingGivesTheSystemsError) {
    const std::string path = hxtest::scratchDir() + "/shrinking.bin";
    std::vector<uint8_t> records;
    for (int i = 0; i < 4; ++i) append(records, record(10 + i, 0, 8));
    std::vector<uint8_t> bytes = section(records, pwr::SORTING_PER_CPU);
    append(bytes, section({1, 2, 3, 4}, pwr::SORTING_GLOBAL));
    const auto write = [&] {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    // Offset of the metadata section's descriptor: 47 + 4 records of 23 bytes = 139.
    const size_t second = pwr::c_collectionDescriptorSize + records.size();
    for (const bool collector : {true, false}) {
        SCOPED_TRACE(collector ? "collector records" : "metadata payload");
        write();
        FILE* file = fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        // Unbuffered: the stream holds none of the bytes that go.
        setvbuf(file, nullptr, _IONBF, 0);
        pwr::SectionReader reader(file);
        if (!collector) {
            ASSERT_EQ(fseeko(file, static_cast<off_t>(second), SEEK_SET), 0);
        }
        // Shortened after the reader took its size, so the descriptor's count still passes the
        // check. The collector case keeps 47 + 3 bytes, the metadata case 47 + 1 from its offset:
        // a whole descriptor and a payload that breaks off.
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(collector ? 50 : second + 48)), 0);
        pwr::CollectionDescriptor d;
        ASSERT_EQ(reader.readDescriptor(d), 1);
        hxtest::ScopedEnvironment env(2);
        testing::internal::CaptureStderr();
        std::vector<uint8_t> payload;
        const int rc = collector ? reader.forEachRecord(d.byteCount, [](const uint8_t*, size_t) { return 0; })
                                 : reader.readPayload(d.byteCount, payload);
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        const std::string what = collector ? "collector section" : "metadata section";
        EXPECT_EQ(reader.error(), "fread error while reading " + what + ": errnum=0: Success");
        EXPECT_EQ(reader.errorNumber(), 0);
        EXPECT_EQ(env.output.all(), collector ? "2WARNING: " + reader.error() + "\n" : "");
        EXPECT_EQ(told, collector ? "WAS AN EOF\n" : "");
        fclose(file);
    }

    const std::string folder = hxtest::scratchDir() + "/a-folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // On Linux a folder can be opened for reading and it is the read that fails, with EISDIR,
    // which gives a real stream error to report.
    FILE* file = fopen(folder.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    pwr::SectionReader reader(file);
    pwr::CollectionDescriptor d;
    EXPECT_EQ(reader.readDescriptor(d), -1);
    EXPECT_EQ(reader.error(), "Fread error: errnum=" + std::to_string(EISDIR) + ": Is a directory");
    EXPECT_EQ(reader.errorNumber(), EISDIR);
    fclose(file);
    rmdir(folder.c_str());
    unlink(path.c_str());
}

}  // namespace
