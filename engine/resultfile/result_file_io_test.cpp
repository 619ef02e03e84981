/*
 * Checks that the result file writer and reader agree with each other and that the reader reports
 * damage precisely. Most tests turn record lists into collector temp files, have writeResultFile
 * join them behind a header and two metadata sections, and drain the file again through readBack,
 * which returns the records, the lane count and the metadata count. The damage suites start from
 * the intact bytes built in SetUp, patch or cut a copy at offsets computed from the section
 * descriptors, and compare return code, logs and queued messages with exact expectations. Further
 * tests cover writing from a buffer, refused or interrupted writes, unusual input files, record
 * order and the census taken while reading. The log captures must exist before the read or write
 * they observe.
 */
#include "resultfile/result_file_io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>

#include "base/test_loggers.h"
#include "buffer/hx_buffer.h"
#include "resultfile/record_census.h"
#include "resultfile/section_test_util.h"
#include "resultfile/temp_section.h"
#include "system/message_metadata.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "utils/serializer.h"
#include "../../tests/support/fake_tree.h"
#include "log_expectation.h"
#include "file_access_override.h"
#include "removal_began.h"

namespace {

using Rec = std::tuple<uint64_t, uint16_t, std::vector<uint8_t>>;  // tsc, cpu, payload
// Goes into files through systemWithSixThreads and is passed to each read; the first fixture test
// expects it in the low bits of the header's eight bytes.
constexpr unsigned c_version = 0x07EA0100;

// The trailing slash lets callers append a bare file name.
std::string dir() { return hxtest::scratchDir() + "/"; }

// Binary mode keeps the bytes exact, since tests index into the result by offset. A file that
// cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The stream is a temporary, destroyed at the end of this statement, so the data is flushed
    // and the file closed before a caller reopens it. Truncation matters because parameterized
    // cases reuse one file name with different sizes.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Builds the value from the highest byte down, so the host's byte order plays no part: bytes 30 00
// 00 00 00 00 00 00 give 0x30, that is 48. Eight bytes must exist from `at` on, as the index is
// unchecked.
uint64_t getLE(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

// Overwrites `width` bytes in place, lowest byte first, and leaves the vector's size alone: 5000
// (0x1388) with width 2 stores 88 13. The width must not exceed 8, and the range must already
// exist.
void putLE(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The topology has six nodes, numbered 0 to 5. The expected lane counts depend on it (6 for a
// per-CPU section), and so do the cases in which a record on CPU 9, 100 or 4095 counts as unknown.
// Changing the six means recomputing those numbers.
pwr::SystemMetadata systemWithSixThreads() {
    pwr::SystemMetadata system;
    system.appVersion = c_version;
    auto cpu = std::make_unique<pwr::CPUMetadata>(6, 0x8C, 1);
    for (int t = 0; t < 6; ++t) cpu->getCPUTopology().addNode(t, t / 2, -1, 0);
    system.setPlatformMetadata(pwr::PlatformMetadataType(1), std::move(cpu));
    return system;
}

// A collector temp file holding `records` (of plug-in 7, or of the plug-ins `pluginIds` in turn); its path.
std::string tempFile(const std::vector<Rec>& records, uint16_t sorting, const std::vector<uint8_t>& pluginIds = {}) {
    // Records are laid end to end: a header of 15 bytes (time stamp at 0, CPU at 8, plug-in id at
    // 10, payload length at 13), then the payload.
    std::vector<uint8_t> payload;
    size_t n = 0;
    for (const auto& [tsc, cpu, bytes] : records) {
        auto r = hxtest::record(tsc, cpu, static_cast<uint16_t>(bytes.size()));
        // The payload starts right after the 15 header bytes; hxtest::record was given its length
        // and must have made room for it.
        std::copy(bytes.begin(), bytes.end(), r.begin() + 15);
        if (!pluginIds.empty()) {
            // Byte 10 of the header is the plug-in id. When `pluginIds` is given it needs at least
            // one entry per record, because it is indexed without a check.
            r[10] = pluginIds[n++];
        }
        hxtest::append(payload, r);
    }
    std::string path;
    pwr::TempPath registration;
    FILE* f = pwr::createCollectorTempFile(dir(), "HXKernelCollector", path, registration);
    const auto bytes = hxtest::section(payload, sorting, UINT64_MAX, "8ad42930-517d-11e5-b970-0800200c9a66");
    fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing flushes the section to disk before the path is handed out. The file stays behind for
    // the caller to unlink.
    fclose(f);
    return path;
}

// What one read of a file produced, copied out so that it outlives the buffer and the metadata.
struct ReadBack {
    int rc;
    std::vector<Rec> records;
    // Stores the buffer holds after the read; taken before the records are drained.
    size_t lanes;
    size_t metadata;
};

// Reads a file the way a client would and drains the buffer. It also checks that times never
// decrease, so each test that goes through it checks the merge order too. On a failed read,
// callers look only at `rc`.
ReadBack readBack(const std::string& path, pwr::RecordCensus* census = nullptr) {
    pwr::SystemMetadata system;
    std::vector<pwr::Metadata*> metadata;
    pwr::HXBuffer buffer(nullptr, 0, 0);
    // The order of the initializers matters: a braced list is evaluated left to right, so the read
    // has finished before storeCount() and metadata.size() are asked. Swapping the fields of
    // ReadBack would record the values of an empty buffer.
    ReadBack r{pwr::readResultFile(path, c_version, system, metadata, buffer, census), {}, buffer.storeCount(),
               metadata.size()};
    // The reader fills the vector with raw pointers that the caller must delete; their number has
    // already been saved.
    for (auto* m : metadata) delete m;
    uint64_t last = 0;
    while (const hx_driver_msg* m = buffer.get_msg()) {
        // Copies: a record's packed header may lie at any address.
        const uint64_t tsc = m->tsc;
        const uint16_t cpu = m->cpuidx;
        // Equal time stamps are allowed here. The order among ties is checked separately by
        // ResultFileOrderTest.
        EXPECT_GE(tsc, last) << "records come back in time order";
        last = tsc;
        // The payload is copied because the message pointer belongs to the buffer, which ends with
        // this function.
        r.records.emplace_back(tsc, cpu, std::vector<uint8_t>(m->payload(), m->payload() + m->payloadLength));
    }
    return r;
}

class ResultFileTest : public ::testing::Test {
protected:
    // Builds the intact file that the damage suites cut and patch: section 0 system metadata, 1
    // plug-in metadata, 2 the 60 per-CPU records, 3 the three global ones. Many expected texts
    // quote its sizes, so a change to a count, time or payload length here reaches far down the
    // file.
    void SetUp() override {
        for (uint64_t i = 0; i < 60; ++i) {
            const uint16_t cpu = static_cast<uint16_t>(i % 6);
            // The times are deliberately uneven: records 0, 6 and 12 of CPU 0 get 1000, 1048 and
            // 1046, so a CPU's records are not in time order and the reader has to sort them.
            // Payload lengths run from 0 to 8, so empty payloads occur as well.
            perCpu.emplace_back(1000 + i * 7 % 50 + i, cpu, std::vector<uint8_t>(i % 9, static_cast<uint8_t>(i)));
        }
        // Groups the records into one block per CPU, as the per-CPU sorting level announces. The
        // sort is stable, so within a CPU the records stay in the order they were made, and the
        // byte offsets used by the damage cases stay predictable.
        std::stable_sort(perCpu.begin(), perCpu.end(),
                         [](const Rec& a, const Rec& b) { return std::get<1>(a) < std::get<1>(b); });
        // Times rise while the CPUs fall (4, 2, 0), so this section is in order by time only. The
        // times 500 and 3000 lie outside those of the per-CPU records, which the window cases rely
        // on.
        global = {Rec{500, 4, {1, 2}}, Rec{2000, 2, {}}, Rec{3000, 0, {3}}};
        // The order of the temp files is the order of the collector sections in the result.
        temps = {tempFile(perCpu, pwr::SORTING_PER_CPU), tempFile(global, pwr::SORTING_GLOBAL)};
        pwr::MsgMetadata a(3, 1, 2);
        pwr::MsgMetadata b(4, 1, 1);
        // A failed assertion here makes googletest skip the test body, so no test goes on to patch
        // an empty `good`.
        ASSERT_EQ(pwr::writeResultFile(path, systemWithSixThreads(), {&a, &b}, temps), 0);
        good = readBytes(path);
    }
    void TearDown() override {
        for (const auto& t : temps) unlink(t.c_str());
    }

    // Sorted by the whole tuple, so that a result sorted the same way can be compared without
    // regard to the order of equal time stamps.
    std::vector<Rec> allRecords() const {
        std::vector<Rec> all = perCpu;
        all.insert(all.end(), global.begin(), global.end());
        std::sort(all.begin(), all.end());
        return all;
    }
    // Offset of the n-th section descriptor (0: system metadata).
    size_t sectionAt(int n) const {
        // The first descriptor follows the eight header bytes. Each step adds the descriptor's
        // size and the payload byte count in its first eight bytes: section 3 starts 47 + 1131 =
        // 1178 bytes after section 2. The walk reads `good`, so the offsets are those of the
        // intact file even after a case has changed its own copy.
        size_t at = 8;
        for (int i = 0; i < n; ++i) at += pwr::c_collectionDescriptorSize + getLE(good, at);
        return at;
    }

    const std::string path = dir() + "result.hx2";
    std::vector<Rec> perCpu;
    std::vector<Rec> global;
    std::vector<std::string> temps;
    std::vector<uint8_t> good;
};

TEST_F(ResultFileTest, RecordsComeBackThroughPerCpuLanes) {
    // The header is a single eight-byte number, the version with the top bit set.
    EXPECT_EQ(getLE(good, 0), 0x8000000000000000ULL | c_version);
    const ReadBack r = readBack(path);
    ASSERT_EQ(r.rc, 0);
    // The two message descriptions passed to the writer in SetUp; the system metadata comes back
    // separately.
    EXPECT_EQ(r.metadata, 2u);
    EXPECT_EQ(r.lanes, 6u + 1u) << "CPUs 0-5 of the per-CPU section, one lane for the global one";
    // Sorting a copy drops the merge order, which readBack has already checked, and leaves a
    // comparison of content.
    auto got = r.records;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, allRecords());
}

// One way to spoil the intact file, with the return code the read must give. `apply` changes the
// byte vector and gets the fixture to look up section offsets.
struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&, const ResultFileTest&)> apply;
    int rc;
};

// Republishes the protected sectionAt, since the case lambdas are not members and could not call
// it.
class ResultFileDamageTest : public ResultFileTest, public ::testing::WithParamInterface<Damage> {
public:
    size_t at(int n) const { return sectionAt(n); }
};

TEST_P(ResultFileDamageTest, DamagedFileFailsCleanly) {
    // Works on a copy, as `good` must stay intact for the offset lookups made inside `apply`.
    std::vector<uint8_t> bytes = good;
    GetParam().apply(bytes, *this);
    const std::string damaged = dir() + "damaged.hx2";
    writeBytes(damaged, bytes);
    EXPECT_EQ(readBack(damaged).rc, GetParam().rc);
}

// The cast is valid only because the test body passes `*this`, which is a ResultFileDamageTest.
// Each damage suite has its own helper of this kind, and calling one with another suite's fixture
// would be undefined behaviour.
size_t offsetOf(const ResultFileTest& t, int n) { return static_cast<const ResultFileDamageTest&>(t).at(n); }

// Damage to the header, the metadata or a sorting level fails the read. A record with an
// impossible CPU, or a last section whose descriptor is cut, still returns 0, because the other
// records remain usable. The offsets add 47 for the descriptor, then a field's place in the
// record: 8 is the CPU. Within a descriptor, offset 8 is the sorting level.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultFileDamageTest,
    ::testing::Values(
        Damage{"header_cut", [](auto& b, auto&) { b.resize(5); }, -1},
        Damage{"system_count_huge", [](auto& b, auto&) { putLE(b, 8, 1ULL << 62, 8); }, -1},
        Damage{"plugin_count_huge", [](auto& b, auto& t) { putLE(b, offsetOf(t, 1), ~0ULL, 8); }, -1},
        Damage{"collector_unsorted", [](auto& b, auto& t) { putLE(b, offsetOf(t, 2) + 8, 0, 2); }, -1},
        Damage{"collector_sorting_3", [](auto& b, auto& t) { putLE(b, offsetOf(t, 3) + 8, 3, 2); }, -1},
        Damage{"cpu_beyond_lane_limit", [](auto& b, auto& t) { putLE(b, offsetOf(t, 2) + 47 + 8, 5000, 2); }, 0},
        Damage{"system_record_garbled", [](auto& b, auto&) { putLE(b, 8 + 47, 0xFFFF, 2); }, -1},
        Damage{"ends_after_plugin_metadata", [](auto& b, auto& t) { b.resize(offsetOf(t, 2)); }, -1},
        Damage{"last_descriptor_cut", [](auto& b, auto& t) { b.resize(offsetOf(t, 3) + 20); }, 0}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// One kind of damage that costs some of the data, with what the report must say and what must
// survive.
struct Loss {
    const char* name;
    std::function<void(std::vector<uint8_t>&, const ResultFileTest&)> apply;
    std::string told;  // what the report names; empty: the file is whole and nothing is told
    // Out of the 63 records of the intact file, how many are absent from the read-back.
    size_t recordsLost;
    // A per-CPU section accounts for six lanes and the global one for one more, so losing the
    // whole global section turns 7 into 6.
    size_t lanes;
    bool usable = true;  // false: nothing usable is left, the read fails and says why
};

// Gives the case lambdas access to the protected sectionAt.
class ResultFileLossTest : public ResultFileTest, public ::testing::WithParamInterface<Loss> {
public:
    size_t at(int n) const { return sectionAt(n); }
};

// Section numbers here count from 0, while the expected messages count from 1: offset 2 belongs to
// what the log calls section 3.
size_t sectionOffset(const ResultFileTest& t, int n) { return static_cast<const ResultFileLossTest&>(t).at(n); }

TEST_P(ResultFileLossTest, WhatADamagedFileLosesIsToldOnce) {
    const Loss& c = GetParam();
    std::vector<uint8_t> bytes = good;
    c.apply(bytes, *this);
    const std::string damaged = dir() + "lossy.hx2";
    writeBytes(damaged, bytes);
    // Captures both loggers and the queued messages; it has to be in place before the read whose
    // report is checked.
    hxtest::ScopedEnvironment env(1);
    const ReadBack r = readBack(damaged);
    const std::string log = env.error.all();
    const auto& queued = env.env.queuedTextMessages;
    // Here the whole read fails, so the reason must be in the error line and nothing may be queued
    // for the summary. The branch returns before the record and lane counts are compared.
    if (!c.usable) {
        EXPECT_EQ(r.rc, -1);
        EXPECT_NE(log.find("ERROR: Nothing usable could be read from the result file " + damaged + ": "),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(c.told), std::string::npos) << log;
        EXPECT_TRUE(queued.empty());
        return;
    }
    EXPECT_EQ(r.rc, 0);
    // The subtraction is unsigned: if more than 63 records came back it would wrap to a huge
    // number and still fail the comparison.
    EXPECT_EQ(allRecords().size() - r.records.size(), c.recordsLost);
    EXPECT_EQ(r.lanes, c.lanes);
    if (c.told.empty()) {
        // An intact or undetectably cut file must not be called damaged, neither in the log nor in
        // the queue.
        EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
        EXPECT_TRUE(queued.empty());
        return;
    }
    const size_t first = log.find("ERROR: The result file " + damaged + " is damaged; left out: ");
    ASSERT_NE(first, std::string::npos) << log;
    // "ERROR: " has seven characters, so "The result file" begins at first + 7. Searching from
    // first + 8 passes over that occurrence and finds only a second report.
    EXPECT_EQ(log.find("The result file", first + 8), std::string::npos) << "told once per file: " << log;
    EXPECT_TRUE(hxtest::logShows(log, c.told));
    ASSERT_EQ(queued.size(), 1u) << "the post-processing summary shows the loss too";
    EXPECT_TRUE(hxtest::logShows(queued.front(), c.told));
}

// A file that cannot be read at all fails with the warnings of the step that failed
// (level 2, on the standard logger), with the system's error text of that step ("Success"
// when no system call failed, as at the end of the file); only a section of an invalid
// sorting level adds its FATAL line. A metadata section that cannot be read is told by
// the section's reader first.
struct ReadFailure {
    // One unreadable input, with the complete text expected on each of the two loggers.
    const char* name;
    std::function<void(std::vector<uint8_t>&, const ResultFileTest&)> apply;  // null: no file
    std::string warning;  // "<path>" stands for the file's path
    std::string fatal;
};

// Gives the case lambdas access to the protected sectionAt.
class ResultFileReadFailureTest : public ResultFileTest, public ::testing::WithParamInterface<ReadFailure> {
public:
    size_t at(int n) const { return sectionAt(n); }
};

size_t descriptorOf(const ResultFileTest& t, int n) { return static_cast<const ResultFileReadFailureTest&>(t).at(n); }

// A metadata section whose payload runs past the end of the file: its read finds
// nothing at the end of the file, then the section's failure, then the reader's step.
const std::string c_metadataReadAtTheEnd = "2WARNING: fread error while reading metadata section: errnum=0: Success\n";
// Appears without the line about the end of the file when the section is refused for its sorting
// level, because no payload is read then.
const std::string c_metadataNotRead = "2WARNING: ERROR reading metadata section: errnum=0: Success\n";
// The placeholder is filled in by the test, since the scratch directory is known only at run time.
const std::string c_notDeserialized = "WARNING: ERROR deserializing system metadata info in output file <path>\n";

// The file with its system metadata section replaced by one holding `payload`.
void replaceSystemSection(std::vector<uint8_t>& b, const ResultFileTest& t, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes(b.begin(), b.begin() + 8);
    hxtest::append(bytes, hxtest::section(payload, pwr::SORTING_GLOBAL));
    // The tail is located with offsets of the intact file, so `b` must not have been resized
    // before this call.
    bytes.insert(bytes.end(), b.begin() + static_cast<long>(descriptorOf(t, 1)), b.end());
    b = bytes;
}

// Returns a copy of the payload, so a case can take it from `b` and then replace `b`. The
// descriptor's byte count must fit into the file.
std::vector<uint8_t> payloadOfSection(const std::vector<uint8_t>& b, size_t descriptor) {
    const auto from = b.begin() + static_cast<long>(descriptor + pwr::c_collectionDescriptorSize);
    return std::vector<uint8_t>(from, from + static_cast<long>(getLE(b, descriptor)));
}

TEST_P(ResultFileReadFailureTest, FailsWithTheWarningOfItsStep) {
    const ReadFailure& c = GetParam();
    const std::string damaged = dir() + "unreadable.hx2";
    // The cases share this name, so a file left by an earlier case has to go; otherwise the case
    // without a file would find one to open.
    unlink(damaged.c_str());
    if (c.apply) {
        std::vector<uint8_t> bytes = good;
        c.apply(bytes, *this);
        writeBytes(damaged, bytes);
    }
    hxtest::ScopedEnvironment env(2);
    EXPECT_EQ(readBack(damaged).rc, -1);
    std::string warning = c.warning;
    const size_t at = warning.find("<path>");
    // Replaces the first placeholder only, six characters long; an expected text must therefore
    // not name the path twice.
    if (at != std::string::npos) warning.replace(at, 6, damaged);
    // The whole output is compared, so an additional or repeated warning fails the case just as a
    // missing one does.
    EXPECT_EQ(env.output.all(), warning);
    EXPECT_EQ(env.error.all(), c.fatal);
    EXPECT_TRUE(env.env.queuedTextMessages.empty());
}

// The cases follow the reader's steps: opening, header, system metadata, plug-in metadata,
// collector data. A count beyond the file's end gives three lines, one per layer that gives up. A
// sorting level of 0 or 3 adds a FATAL line, with a different text for too low and for invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultFileReadFailureTest,
    ::testing::Values(
        ReadFailure{"no_file", nullptr, "WARNING: ERROR opening output file <path>: No such file or directory\n", ""},
        ReadFailure{"header_cut", [](auto& b, auto&) { b.resize(5); },
                    "WARNING: ERROR skipping past header in output file <path>: Success\n", ""},
        ReadFailure{"cut_after_the_header", [](auto& b, auto&) { b.resize(8); },
                    "WARNING: ERROR: expected a single system metadata, got 0 values!\n", ""},
        ReadFailure{"cut_inside_the_system_metadata_descriptor", [](auto& b, auto&) { b.resize(8 + 30); },
                    "WARNING: ERROR: expected a single system metadata, got 0 values!\n", ""},
        ReadFailure{"system_record_garbled", [](auto& b, auto&) { putLE(b, 8 + 47, 0xFFFF, 2); },
                    "WARNING: ERROR: expected a single system metadata, got 0 values!\n", ""},
        ReadFailure{"two_system_records",
                    [](auto& b, auto& t) {
                        std::vector<uint8_t> twice = payloadOfSection(b, 8);
                        // A second copy serves as the source, since appending a vector to itself
                        // could read from storage that the growth has freed.
                        const std::vector<uint8_t> once = twice;
                        hxtest::append(twice, once);
                        // Two whole system records are readable, so it is the count that fails: 2
                        // values where 1 is expected.
                        replaceSystemSection(b, t, twice);
                    },
                    "WARNING: ERROR: expected a single system metadata, got 2 values!\n", ""},
        ReadFailure{"plugin_records_where_the_system_belongs",
                    [](auto& b, auto& t) { replaceSystemSection(b, t, payloadOfSection(b, descriptorOf(t, 1))); },
                    "WARNING: ERROR: expected a single system metadata, got 2 values!\n", ""},
        ReadFailure{"one_message_record_where_the_system_belongs",
                    [](auto& b, auto& t) {
                        // A single message record passes the count check and fails only at the
                        // next step, where the system metadata is retrieved; hence the different
                        // warning.
                        pwr::Serializer s;
                        pwr::MsgMetadata(3, 1, 2).serialize(s);
                        const auto* bytes = reinterpret_cast<const uint8_t*>(s.get_buffer().data());
                        replaceSystemSection(b, t, std::vector<uint8_t>(bytes, bytes + s.size()));
                    },
                    "WARNING: ERROR retrieving system metadata in output file\n", ""},
        ReadFailure{"system_count_huge", [](auto& b, auto&) { putLE(b, 8, 1ULL << 62, 8); },
                    c_metadataReadAtTheEnd + c_metadataNotRead + c_notDeserialized, ""},
        ReadFailure{"plugin_count_huge", [](auto& b, auto& t) { putLE(b, descriptorOf(t, 1), ~0ULL, 8); },
                    c_metadataReadAtTheEnd + c_metadataNotRead + c_notDeserialized, ""},
        ReadFailure{"cut_inside_the_plugin_metadata", [](auto& b, auto& t) { b.resize(descriptorOf(t, 1) + 47 + 5); },
                    c_metadataReadAtTheEnd + c_metadataNotRead + c_notDeserialized, ""},
        ReadFailure{"system_metadata_unsorted", [](auto& b, auto&) { putLE(b, 8 + 8, 0, 2); },
                    c_metadataNotRead + c_notDeserialized,
                    "FATAL: metadata doesn't meet MIN sorting requirements. Min required = 1, actual = 0\n"},
        ReadFailure{"plugin_metadata_sorting_3", [](auto& b, auto& t) { putLE(b, descriptorOf(t, 1) + 8, 3, 2); },
                    c_metadataNotRead + c_notDeserialized, "FATAL: invalid sorting description 3\n"},
        ReadFailure{"collector_unsorted", [](auto& b, auto& t) { putLE(b, descriptorOf(t, 2) + 8, 0, 2); },
                    "WARNING: ERROR reading collector data in output file <path>: Success\n",
                    "FATAL: data doesn't meet MIN sorting requirements. Min required = 1, actual = 0\n"},
        ReadFailure{"collector_sorting_3", [](auto& b, auto& t) { putLE(b, descriptorOf(t, 2) + 8, 3, 2); },
                    "WARNING: ERROR reading collector data in output file <path>: Success\n",
                    "FATAL: invalid sorting description 3\n"}),
    [](const ::testing::TestParamInfo<ReadFailure>& info) { return std::string(info.param.name); });

// A collector section without a record leaves its lanes to the topology, with a warning.
TEST_F(ResultFileTest, CollectorSectionWithoutRecordsIsWarnedAbout) {
    // The empty section goes in between the metadata and the first real collector section, and all
    // records still follow it.
    std::vector<uint8_t> bytes(good.begin(), good.begin() + static_cast<long>(sectionAt(2)));
    hxtest::append(bytes, hxtest::section({}, pwr::SORTING_PER_CPU));
    hxtest::append(bytes, std::vector<uint8_t>(good.begin() + static_cast<long>(sectionAt(2)), good.end()));
    const std::string file = dir() + "empty-section.hx2";
    writeBytes(file, bytes);
    hxtest::ScopedEnvironment env(2);
    EXPECT_EQ(readBack(file).rc, 0);
    EXPECT_EQ(env.output.all(), "WARNING: cpuidx pre-scan unavailable; falling back to topology count + 1 lane\n");
    // An empty section is not a loss: the error logger stays silent and the read succeeds.
    EXPECT_EQ(env.error.all(), "");
}

// Section 3 holds the 60 per-CPU records in CPU order (payloads of i % 9 bytes, 1,131 bytes in
// all; CPU 0's first five records take 90 bytes, CPU 5's last one 20), section 4 the three
// globally sorted ones (17, 15 and 16 bytes).
size_t payloadOf(const ResultFileTest& t, int n) { return sectionOffset(t, n) + pwr::c_collectionDescriptorSize; }

// The closure holds the size by value, because it runs long after this function has returned. The
// new bytes are zeros behind the last section.
std::function<void(std::vector<uint8_t>&, const ResultFileTest&)> zeroTail(size_t bytes) {
    return [bytes](std::vector<uint8_t>& b, const ResultFileTest&) { b.resize(b.size() + bytes, 0); };
}

// The cases trace the byte counts through the file. Cut 100 bytes into section 3, five records (90
// bytes) are whole and 10 bytes are left over, so 55 + 3 = 58 records are lost. With a huge byte
// count, section 3 swallows what follows, 1131 + 47 + 48 = 1226 bytes, which costs the 3 global
// records. Where the last field is false, the read must fail with the given reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultFileLossTest,
    ::testing::Values(
        Loss{"whole_file", [](auto&, auto&) {}, "", 0, 7},
        Loss{"record_length_ffff",
             [](auto& b, auto& t) { putLE(b, sectionOffset(t, 2) + 47 + 13, 0xFFFF, 2); },
             " bytes of section 3 (collector data) could not be read (a record runs past the end of the section)", 60,
             7},
        Loss{"cpu_4095", [](auto& b, auto& t) { putLE(b, sectionOffset(t, 2) + 47 + 8, 4095, 2); },
             "1 records (15 bytes) of section 3 (collector data) could not be read: they name CPUs the system "
             "metadata does not know (up to CPU 4095)",
             1, 7},
        // CPU 0's first two records (15 and 21 bytes): the larger CPU first, the message names the largest.
        Loss{"cpus_4095_then_100",
             [](auto& b, auto& t) {
                 // Offset 8 of a record is its CPU field.
                 putLE(b, payloadOf(t, 2) + 8, 4095, 2);
                 // The first record has no payload, so the second starts 15 bytes on. It carries 6
                 // payload bytes, which gives the 15 + 21 = 36 bytes of the message.
                 putLE(b, payloadOf(t, 2) + 15 + 8, 100, 2);
             },
             "2 records (36 bytes) of section 3 (collector data) could not be read: they name CPUs the system "
             "metadata does not know (up to CPU 4095)",
             2, 7},
        Loss{"plugin_metadata_flipped", [](auto& b, auto& t) { b[sectionOffset(t, 1) + 47] ^= 0xFF; },
             " bytes of section 2 (plug-in metadata) could not be read", 0, 7},
        Loss{"duplicated_plugin_metadata",
             [](auto& b, auto& t) {
                 // Copied out first, since inserting a range of `b` into `b` itself would use
                 // iterators that the insertion invalidates.
                 const std::vector<uint8_t> copy(b.begin() + static_cast<long>(sectionOffset(t, 1)),
                                                 b.begin() + static_cast<long>(sectionOffset(t, 2)));
                 // The copy lands where the first collector section was, so the reader takes it
                 // for section 3 and the real collector sections become 4 and 5. No record is
                 // lost, but the copy must be reported.
                 b.insert(b.begin() + static_cast<long>(sectionOffset(t, 2)), copy.begin(), copy.end());
             },
             "section 3 (collector data) holds ", 0, 7},
        // Zero-filled space after the last section, shorter and longer than a descriptor and
        // longer than a piece of the reader's work memory.
        Loss{"zero_filled_tail_1", zeroTail(1), "1 bytes of zero-filled space follow the last section", 0, 7},
        Loss{"zero_filled_tail_46", zeroTail(46), "46 bytes of zero-filled space follow the last section", 0, 7},
        Loss{"zero_filled_tail_47", zeroTail(47), "47 bytes of zero-filled space follow the last section", 0, 7},
        Loss{"zero_filled_tail_48", zeroTail(48), "48 bytes of zero-filled space follow the last section", 0, 7},
        Loss{"zero_filled_tail_300000", zeroTail(300000), "300000 bytes of zero-filled space follow the last section",
             0, 7},
        Loss{"last_descriptor_cut", [](auto& b, auto& t) { b.resize(sectionOffset(t, 3) + 20); },
             "20 bytes at the end of the file (a cut section 4 (collector data)) could not be read", 3, 6},
        Loss{"time_stamp_all_ones", [](auto& b, auto& t) { putLE(b, payloadOf(t, 3), ~0ULL, 8); },
             "1 records (17 bytes) of section 4 (collector data) could not be read: their time stamp is all ones", 1,
             7},
        Loss{"global_cpu_4095", [](auto& b, auto& t) { putLE(b, payloadOf(t, 3) + 8, 4095, 2); },
             "1 records (17 bytes) of section 4 (collector data) could not be read: they name CPUs the system "
             "metadata does not know (up to CPU 4095)",
             1, 7},
        Loss{"collector_section_twice",
             [](auto& b, auto& t) {
                 // Takes the descriptor along with the payload, so the repeated section is
                 // complete and equal byte for byte (17 + 15 + 16 = 48 bytes).
                 const std::vector<uint8_t> copy(b.begin() + static_cast<long>(sectionOffset(t, 3)), b.end());
                 b.insert(b.end(), copy.begin(), copy.end());
             },
             "section 5 (collector data) repeats section 4 (collector data) byte for byte (3 records, 48 bytes) and "
             "was skipped",
             0, 7},
        Loss{"zero_filled_section",
             [](auto& b, auto& t) { std::fill(b.begin() + static_cast<long>(payloadOf(t, 3)), b.end(), 0); },
             "48 bytes of section 4 (collector data) are zero-filled space, not records", 3, 7},
        Loss{"cut_inside_first_collector_section", [](auto& b, auto& t) { b.resize(payloadOf(t, 2) + 100); },
             "section 3 (collector data) announces 1131 bytes, but the file ends after 100 of them (1031 bytes "
             "missing); 10 bytes of section 3 (collector data) could not be read (a record runs past the end of the "
             "section)",
             58, 6},
        Loss{"cut_at_the_end_of_the_first_collector_section", [](auto& b, auto& t) { b.resize(sectionOffset(t, 3) - 10); },
             "section 3 (collector data) announces 1131 bytes, but the file ends after 1121 of them (10 bytes "
             "missing)",
             4, 6},
        Loss{"first_byte_count_huge", [](auto& b, auto& t) { putLE(b, sectionOffset(t, 2), 1ULL << 40, 8); },
             "section 3 (collector data) announces 1099511627776 bytes, but the file ends after 1226 of them", 3, 6},
        // A cut at the later section boundaries and inside the plug-in metadata's descriptor
        // (cuts before and inside the system metadata are read failures of their own). Every
        // result file holds both metadata sections; collector sections hold records of the
        // messages the metadata describes.
        Loss{"cut_at_the_end_of_the_system_metadata", [](auto& b, auto& t) { b.resize(sectionOffset(t, 1)); },
             "the file ends before section 2 (plug-in metadata): it was cut", 63, 0, false},
        Loss{"cut_inside_the_plugin_metadata_descriptor", [](auto& b, auto& t) { b.resize(sectionOffset(t, 1) + 20); },
             "the file ends before section 2 (plug-in metadata) (20 bytes of its descriptor are all it holds): it was "
             "cut",
             63, 0, false},
        Loss{"cut_after_plugin_metadata", [](auto& b, auto& t) { b.resize(sectionOffset(t, 2)); },
             "no collector data follows the metadata that describes its messages", 63, 0, false},
        Loss{"cut_after_an_empty_collector_section",
             [](auto& b, auto& t) {
                 // Unlike a plain cut after the metadata, a collector section does exist here,
                 // only without records, and the reader has a message of its own for that.
                 b.resize(sectionOffset(t, 2));
                 const auto empty = hxtest::section({}, pwr::SORTING_PER_CPU);
                 b.insert(b.end(), empty.begin(), empty.end());
             },
             "its collector sections hold no records of the messages its metadata describes (the file may have been "
             "cut)",
             63, 0, false},
        // Nothing in a file cut between whole collector sections tells what is missing: what it holds is read.
        Loss{"cut_between_the_collector_sections", [](auto& b, auto& t) { b.resize(sectionOffset(t, 3)); }, "", 3, 6},
        Loss{"first_descriptor_cut", [](auto& b, auto& t) { b.resize(sectionOffset(t, 2) + 20); },
             "20 bytes at the end of the file (a cut section 3 (collector data)) could not be read; no collector data "
             "follows the metadata",
             63, 0, false},
        Loss{"all_collector_data_zero_filled",
             [](auto& b, auto& t) {
                 // Only payloads are cleared. The descriptors keep their byte counts and sorting
                 // levels, so both sections are found and reported with their full 1131 and 48
                 // bytes.
                 std::fill(b.begin() + static_cast<long>(payloadOf(t, 2)), b.begin() + static_cast<long>(sectionOffset(t, 3)), 0);
                 std::fill(b.begin() + static_cast<long>(payloadOf(t, 3)), b.end(), 0);
             },
             "1131 bytes of section 3 (collector data) are zero-filled space, not records; 48 bytes of section 4 "
             "(collector data) are zero-filled space, not records",
             63, 0, false}),
    [](const ::testing::TestParamInfo<Loss>& info) { return std::string(info.param.name); });

// Records stamped outside the collection's time window are counted and told by section
// (they are read, and post-processing leaves them out); the window's edges belong to it,
// a stop stamped all ones is told, and a file of nothing but such records holds nothing
// usable. An impossible window is post-processing's to refuse. Section 3 holds the 60
// per-CPU records of times 1000 to 1106, section 4 those of times 500 (17 bytes), 2000 and
// 3000 (16 bytes).
struct WindowCase {
    const char* name;
    // Both edges are inclusive time stamps, written into the system metadata of the file.
    uint64_t start;
    uint64_t stop;
    std::string told;  // empty: nothing is told
    bool usable = true;
};

class ResultFileWindowTest : public ResultFileTest, public ::testing::WithParamInterface<WindowCase> {};

// Writes the fixture's records again with a chosen window. A record outside it is reported but
// still comes back from the buffer, which separates these cases from the loss cases.
TEST_P(ResultFileWindowTest, RecordsOutsideTheCollectionAreTold) {
    const WindowCase& c = GetParam();
    pwr::SystemMetadata system = systemWithSixThreads();
    // Set before the write, because the reader takes the window from the file.
    system.startTsc = c.start;
    system.stopTsc = c.stop;
    pwr::MsgMetadata a(3, 1, 2);
    const std::string windowed = dir() + "windowed.hx2";
    ASSERT_EQ(pwr::writeResultFile(windowed, system, {&a}, temps), 0);
    hxtest::ScopedEnvironment env(1);
    const ReadBack r = readBack(windowed);
    const std::string log = env.error.all();
    if (!c.usable) {
        EXPECT_EQ(r.rc, -1);
        // The reason is matched straight after the file name; the case that gets here ends its
        // text with a full stop and a newline, so nothing may follow it.
        EXPECT_NE(log.find("ERROR: Nothing usable could be read from the result file " + windowed + ": " + c.told),
                  std::string::npos)
            << log;
        return;
    }
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.records.size(), allRecords().size()) << "the records themselves are read";
    if (c.told.empty()) {
        EXPECT_EQ(log, "");
        EXPECT_TRUE(env.env.queuedTextMessages.empty());
        return;
    }
    // Compared as a whole line: a second finding that the case does not list would fail it.
    EXPECT_EQ(log, "ERROR: The result file " + windowed + " is damaged; left out: " + c.told + ".\n");
    ASSERT_EQ(env.env.queuedTextMessages.size(), 1u);
    EXPECT_NE(env.env.queuedTextMessages.front().find(c.told), std::string::npos);
}

// In the case starting at 1050, records 25 and 50 carry exactly that time and do not count, which
// leaves 25 below it. Its stop of 2000 keeps the record at 2000 and reports the one at 3000. Where
// the start lies after the stop, nothing is told.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultFileWindowTest,
    ::testing::Values(
        WindowCase{"edges_belong_to_the_window", 500, 3000, ""},
        WindowCase{"one_tick_after_the_first_record", 501, 3000,
                   "1 records (17 bytes) of section 4 (collector data) lie before the collection's start"},
        WindowCase{"one_tick_before_the_last_record", 500, 2999,
                   "1 records (16 bytes) of section 4 (collector data) lie after the collection's stop"},
        WindowCase{"both_sides_in_both_sections", 1050, 2000,
                   "25 records (463 bytes) of section 3 (collector data) lie before the collection's start; 1 records "
                   "(17 bytes) of section 4 (collector data) lie before the collection's start; 1 records (16 bytes) "
                   "of section 4 (collector data) lie after the collection's stop"},
        WindowCase{"stop_all_ones", 500, ~uint64_t{0},
                   "the collection's stop (section 1 (system metadata) gives the time stamp 18446744073709551615, all "
                   "ones, which no clock reaches: no stop was recorded)"},
        WindowCase{"every_record_outside", 4000, 5000,
                   "60 records (1131 bytes) of section 3 (collector data) lie before the collection's start; 3 records "
                   "(48 bytes) of section 4 (collector data) lie before the collection's start.\n",
                   false},
        WindowCase{"impossible_window", 3000, 500, ""}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

TEST_F(ResultFileTest, BufferIsWrittenAsOneGloballySortedSection) {
    pwr::SystemMetadata system;
    std::vector<pwr::Metadata*> metadata;
    pwr::HXBuffer buffer(nullptr, 0, 0);
    ASSERT_EQ(pwr::readResultFile(path, c_version, system, metadata, buffer), 0);
    // The writer below gets an empty metadata list, so the objects can go now.
    for (auto* m : metadata) delete m;
    // Takes one message out first, to show that the write covers the whole buffer and not just
    // what is still unread.
    ASSERT_NE(buffer.get_msg(), nullptr) << "a partly read buffer is still written whole";
    const std::string rewritten = dir() + "rewritten.hx2";
    ASSERT_EQ(pwr::writeResultFile(rewritten, system, {}, buffer), 0);
    const auto bytes = readBytes(rewritten);
    // Steps over the header and the two metadata sections; the second has a descriptor although no
    // messages were passed.
    size_t at = 8;
    at += pwr::c_collectionDescriptorSize + getLE(bytes, at);
    at += pwr::c_collectionDescriptorSize + getLE(bytes, at);
    uint64_t expected = 0;
    // Each record takes 15 header bytes and its payload, in total 1131 + 48 = 1179 bytes.
    for (const auto& r : allRecords()) expected += 15 + std::get<2>(r).size();
    EXPECT_EQ(getLE(bytes, at), expected);
    EXPECT_EQ(bytes[at + 8], pwr::SORTING_GLOBAL);
    // The file ends exactly with this section, so both original sections went into one.
    EXPECT_EQ(bytes.size(), at + pwr::c_collectionDescriptorSize + expected);
    const ReadBack r = readBack(rewritten);
    EXPECT_EQ(r.rc, 0);
    // A global section needs a single lane, whereas the source file needed seven.
    EXPECT_EQ(r.lanes, 1u);
    auto got = r.records;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, allRecords());
}

// A data section whose first time stamp's low 32 bits read as a metadata type tag is
// tried as a copy of metadata; that try reports nothing and every record is read.
// The records are shaped as a collector writes many of them: flags zero, 16 zero payload bytes.
TEST(ResultFileProbe, DataThatStartsLikeMetadataIsReadSilently) {
    // The low 32 bits of these stamps are 0, 1, 2, 3 and 4, while the high part is never zero.
    const uint64_t stamps[] = {uint64_t{1} << 40, (uint64_t{1} << 40) + 1, (uint64_t{7} << 32) + 2,
                               (uint64_t{1} << 40) + 3, (uint64_t{1} << 40) + 4};
    for (const uint64_t first : stamps) {
        std::vector<Rec> records;
        std::vector<uint8_t> payload;
        for (uint64_t i = 0; i < 40; ++i) {
            // Blocks of seven records per CPU: 0 to 6 on CPU 0, and finally 35 to 39 on CPU 5.
            // Time rises throughout, so the list is in CPU order and in time order at once.
            const uint16_t cpu = static_cast<uint16_t>(i / 7 % 6);
            records.emplace_back(first + i, cpu, std::vector<uint8_t>(16, 0));
            // Built by hand to have zeros in the three bytes between CPU and length, which include
            // the plug-in id. A record takes 8 + 2 + 3 + 2 + 16 = 31 bytes.
            hxtest::appendLE(payload, first + i, 8);
            hxtest::appendLE(payload, cpu, 2);
            hxtest::appendLE(payload, 0, 3);
            hxtest::appendLE(payload, 16, 2);
            payload.insert(payload.end(), 16, 0);
        }
        std::string temp;
        pwr::TempPath registration;
        FILE* f = pwr::createCollectorTempFile(dir(), "HXKernelCollector", temp, registration);
        ASSERT_NE(f, nullptr);
        const auto bytes = hxtest::section(payload, pwr::SORTING_PER_CPU);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        const std::string path = dir() + "probe.hx2";
        pwr::MsgMetadata message(3, 1, 2);
        ASSERT_EQ(pwr::writeResultFile(path, systemWithSixThreads(), {&message}, {temp}), 0);
        unlink(temp.c_str());
        // A higher level than elsewhere in these tests, so that even detailed output of the
        // attempt would show.
        hxtest::ScopedEnvironment env(3);
        // Catches text printed directly to stderr, past the loggers. It has to be ended by
        // GetCapturedStderr before the next round starts a new capture.
        testing::internal::CaptureStderr();
        const ReadBack r = readBack(path);
        const std::string stderrText = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.rc, 0) << first;
        auto got = r.records;
        std::sort(got.begin(), got.end());
        // `records` needs no sorting, as its time stamps rise by one.
        EXPECT_EQ(got, records) << first;
        EXPECT_EQ(stderrText, "") << first;
        EXPECT_EQ(env.error.all(), "") << first;
        EXPECT_EQ(env.output.all(), "") << first;
    }
}

// Enough records of varied sizes over several lanes that the write goes out in many pieces.
TEST(ResultFileFromBuffer, ManyRecordsComeBackWhole) {
    // Declared outside the block below, so that it outlives the system data and metadata it was
    // read with.
    pwr::HXBuffer buffer(nullptr, 0, 0);
    {
        // The lambda frees the 30000 source records before the file is read back.
        const std::string temp = [] {
            std::vector<Rec> records;
            for (uint64_t i = 0; i < 30000; ++i) {
                const uint16_t cpu = static_cast<uint16_t>(i % 5);
                // Each property follows from i: the time grows by 13, the length runs through 0 to
                // 200, and the fill byte is the low byte of 3 * i. The checks below can thus
                // recompute a record from its time stamp alone.
                records.emplace_back(2000000 + i * 13, cpu,
                                     std::vector<uint8_t>(i * 7 % 201, static_cast<uint8_t>(i * 3)));
            }
            std::stable_sort(records.begin(), records.end(),
                             [](const Rec& a, const Rec& b) { return std::get<1>(a) < std::get<1>(b); });
            return tempFile(records, pwr::SORTING_PER_CPU);
        }();
        const std::string from = dir() + "many-from.hx2";
        ASSERT_EQ(pwr::writeResultFile(from, systemWithSixThreads(), {}, {temp}), 0);
        // The result file holds its own copy of the records, so the temp file is not needed for
        // the read.
        unlink(temp.c_str());
        pwr::SystemMetadata system;
        std::vector<pwr::Metadata*> metadata;
        ASSERT_EQ(pwr::readResultFile(from, c_version, system, metadata, buffer), 0);
    }
    const std::string path = dir() + "many.hx2";
    ASSERT_EQ(pwr::writeResultFile(path, systemWithSixThreads(), {}, buffer), 0);
    const ReadBack r = readBack(path);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.records.size(), 30000u);
    uint64_t bytes = 0;
    for (size_t i = 0; i < r.records.size(); ++i) {
        const auto& [tsc, cpu, payload] = r.records[i];
        // Recovers i from the time stamp. All times differ, so the records must come back in
        // exactly the order they were made.
        const uint64_t n = (tsc - 2000000) / 13;
        EXPECT_EQ(tsc, 2000000 + i * 13) << i;
        EXPECT_EQ(cpu, n % 5) << i;
        EXPECT_EQ(payload, std::vector<uint8_t>(n * 7 % 201, static_cast<uint8_t>(n * 3))) << i;
        bytes += 15 + payload.size();
    }
    // Guards the test's own purpose: with an average payload of about 100 bytes the records come
    // to some 3.4 million bytes, against the 2 MiB required.
    EXPECT_GT(bytes, size_t{2} << 20) << "more than a few pieces of the write";
}

// Under a file-size limit neither route of the writer leaves a cut file under the result's
// name or beside it, and the error line names the file and the reason.
TEST(ResultFileWrite, BeyondTheFileSizeLimitNothingIsLeftAndTheReasonIsTold) {
    std::vector<Rec> records;
    for (uint64_t i = 0; i < 6000; ++i) {
        // 6000 records of 55 bytes make 330000 bytes, about five times the limit set below, so
        // both routes must hit it.
        records.emplace_back(5000 + i, static_cast<uint16_t>(i % 6), std::vector<uint8_t>(40, static_cast<uint8_t>(i)));
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const Rec& a, const Rec& b) { return std::get<1>(a) < std::get<1>(b); });
    const std::string temp = tempFile(records, pwr::SORTING_PER_CPU);
    const std::string whole = dir() + "limit-source.hx2";
    ASSERT_EQ(pwr::writeResultFile(whole, systemWithSixThreads(), {}, {temp}), 0);
    for (const bool fromBuffer : {false, true}) {
        const std::string path = dir() + (fromBuffer ? "limit-buffer.hx2" : "limit-temps.hx2");
        // The limit holds for a whole process and an ordinary process cannot raise its hard limit
        // again, so the write happens in a child and the other tests keep their limits.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            hxtest::ScopedEnvironment env(1);
            pwr::SystemMetadata system;
            std::vector<pwr::Metadata*> metadata;
            pwr::HXBuffer buffer(nullptr, 0, 0);
            // The source is read before the limit is set. Exit code 2 tells a failed preparation
            // from a failed check, which exits with 1.
            if (fromBuffer && pwr::readResultFile(whole, c_version, system, metadata, buffer) != 0) {
                _exit(2);
            }
            // By default SIGXFSZ would kill the child. Once ignored, the write fails with EFBIG,
            // which is the "File too large" of the expected line.
            signal(SIGXFSZ, SIG_IGN);
            // 65536 bytes, as both the soft and the hard limit.
            const rlimit limit{64 << 10, 64 << 10};
            setrlimit(RLIMIT_FSIZE, &limit);
            const int rc = fromBuffer ? pwr::writeResultFile(path, system, metadata, buffer)
                                      : pwr::writeResultFile(path, systemWithSixThreads(), {}, {temp});
            const std::string log = env.error.all();
            if (rc != -1 ||
                log.find("ERROR: The result file " + path + " could not be written: File too large.\n") ==
                    std::string::npos) {
                std::fprintf(stderr, "rc %d\n%s", rc, log.c_str());
                _exit(1);
            }
            // _exit skips the exit handlers and buffers inherited from the parent, which would
            // otherwise run or be flushed twice.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by a signal is reported with its raw status instead of being read as an
        // exit code.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << fromBuffer;
        EXPECT_FALSE(std::filesystem::exists(path)) << fromBuffer;
        // The staging name carries the process id of the writer, here the child, not that of this
        // process.
        EXPECT_FALSE(std::filesystem::exists(path + "." + std::to_string(child) + ".part")) << fromBuffer;
    }
    unlink(temp.c_str());
}

// Once a signal's removal began (another thread of the process took it), neither route
// of the writer makes the file, and the error line names it and the reason.
TEST(ResultFileWrite, NothingIsMadeOnceASignalsRemovalBegan) {
    for (const bool fromBuffer : {false, true}) {
        const std::string path = dir() + (fromBuffer ? "removal-buffer.hx2" : "removal-temps.hx2");
        // Filled in by the helper; needed afterwards to form the name of the child's staging file.
        pid_t child = 0;
        ASSERT_NO_FATAL_FAILURE(hxtest::runAfterRemovalBegan(
            [&] {
                hxtest::ScopedEnvironment env(1);
                // An empty buffer and an empty list are enough, as the file is refused before
                // records matter. The typed list selects the overload that takes temp files.
                pwr::HXBuffer buffer(nullptr, 0, 0);
                const std::vector<std::string> noTemps;
                const int rc = fromBuffer ? pwr::writeResultFile(path, systemWithSixThreads(), {}, buffer)
                                          : pwr::writeResultFile(path, systemWithSixThreads(), {}, noTemps);
                const std::string log = env.error.all();
                // EINTR's text stands for the refusal here, and the words about creating the file
                // show that it came before any writing.
                if (rc != -1 || log.find("ERROR: The result file " + path +
                                         " could not be written: it cannot be created: Interrupted system call.\n") ==
                                    std::string::npos) {
                    std::fprintf(stderr, "rc %d\n%s", rc, log.c_str());
                    return 1;
                }
                return 0;
            },
            &child));
        EXPECT_FALSE(std::filesystem::exists(path)) << fromBuffer;
        EXPECT_FALSE(std::filesystem::exists(path + "." + std::to_string(child) + ".part")) << fromBuffer;
    }
}

// What stands at the result's path and may not be opened for writing (a folder, a file
// this thread may not write) is refused by either route of the writer before anything is
// written, and is left as it was; the error line names the file and the reason.
TEST(ResultFileWrite, WhatCannotBeOpenedForWritingIsLeftAsItWas) {
    const std::vector<std::string> noTemps;
    for (const bool folder : {true, false}) {
        for (const bool fromBuffer : {false, true}) {
            SCOPED_TRACE(std::string(folder ? "folder" : "read-only file") + (fromBuffer ? ", buffer" : ", temps"));
            const std::string path = dir() + "refused.hx2";
            // All four rounds use one path, so what an earlier round or run left there, folder or
            // file, has to go.
            std::filesystem::remove_all(path);
            if (folder) {
                ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            } else {
                // The known content shows afterwards whether the file was touched. The temporary
                // stream closes at the end of the statement, before the mode is changed.
                std::ofstream(path) << "earlier";
                ASSERT_EQ(chmod(path.c_str(), 0444), 0);
            }
            hxtest::ScopedEnvironment env(2);
            pwr::HXBuffer buffer(nullptr, 0, 0);
            int rc = 0;
            {
                // A privileged user such as root could write despite mode 0444. The override is
                // dropped just for the block around the write, so that the checks and the cleanup
                // run with the usual rights.
                const hxtest::FileAccessOverrideDropped permissionsBind;
                rc = fromBuffer ? pwr::writeResultFile(path, systemWithSixThreads(), {}, buffer)
                                : pwr::writeResultFile(path, systemWithSixThreads(), {}, noTemps);
            }
            EXPECT_EQ(rc, -1);
            // The open's lines name the file asked for, not the file staged beside it.
            const std::string opened = "WARNING: Failed to open file: " + path + ", errnum: " +
                                       std::to_string(folder ? EISDIR : EACCES) +
                                       ", error: " + (folder ? "Is a directory" : "Permission denied") + "\n";
            // Position 0 means the output begins with this line twice; later lines are not pinned
            // down.
            EXPECT_EQ(env.output.all().find(opened + opened), 0u) << env.output.all();
            EXPECT_EQ(env.output.all().find(".part"), std::string::npos) << env.output.all();
            // The open's own report comes first for a file that may not be written.
            const std::string denied =
                "ERROR: Cannot create output files. Check if you have write permissions to result directory.\n";
            EXPECT_EQ(env.error.all(), (folder ? "" : denied) + "ERROR: The result file " + path +
                                           " could not be written: it cannot be created: " +
                                           (folder ? "Is a directory" : "Permission denied") + ".\n");
            // The writer ran in this process, so its own id is part of the staging name.
            EXPECT_FALSE(std::filesystem::exists(path + "." + std::to_string(getpid()) + ".part"));
            if (folder) {
                EXPECT_TRUE(std::filesystem::is_directory(path));
            } else {
                std::ifstream in(path);
                std::string text;
                std::getline(in, text);
                EXPECT_EQ(text, "earlier");
            }
            std::filesystem::remove_all(path);
        }
    }
}

// The records of a file read in place come from the file itself while it is rewritten.
TEST_F(ResultFileTest, FileRewrittenInPlaceKeepsEveryRecord) {
    const std::string copy = dir() + "in-place.hx2";
    writeBytes(copy, good);
    {
        // The block ends the buffer before the rewritten file is read, so the second read depends
        // on nothing from the first.
        pwr::HXBuffer buffer(nullptr, 0, 0);
        pwr::SystemMetadata system;
        std::vector<pwr::Metadata*> metadata;
        ASSERT_EQ(pwr::readResultFile(copy, c_version, system, metadata, buffer), 0);
        // Source and target are the same path: the buffer's records must stay readable until the
        // new file has taken the old one's place.
        ASSERT_EQ(pwr::writeResultFile(copy, systemWithSixThreads(), metadata, buffer), 0);
        // Deleted only after the write, which still uses these objects.
        for (auto* m : metadata) delete m;
    }
    const ReadBack r = readBack(copy);
    ASSERT_EQ(r.rc, 0);
    auto got = r.records;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, allRecords());
    EXPECT_FALSE(std::filesystem::exists(copy + "." + std::to_string(getpid()) + ".part"));
}

// A result file is opened as any kind of file, without waiting: a FIFO without a writer
// reads as empty at once, a folder fails at its first read with the system's reason, and
// a device is read no further than the size it has (none), so an endless one ends.
TEST(ResultFileInput, AnyKindOfFileIsReadWithoutWaitingOrEndlessReading) {
    const std::string fifo = dir() + "result-fifo.hx2";
    // Opening a FIFO for reading normally blocks until a writer appears, so a reader that waited
    // would hang the test here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir() + "result-folder.hx2";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Case {
        std::string path;
        std::string warnings;  // not asserted for /dev/urandom: its bytes decide which step fails
        std::string errors;
    };
    // For /dev/zero the first eight zero bytes get past the header step. The descriptor that
    // follows is zero as well, so its sorting level reads as 0, below the minimum of 1, and the
    // FATAL line results.
    const Case cases[] = {
        {fifo, "WARNING: ERROR skipping past header in output file " + fifo + ": Success\n", ""},
        {folder, "WARNING: ERROR skipping past header in output file " + folder + ": Is a directory\n", ""},
        {"/dev/zero",
         c_metadataNotRead + "WARNING: ERROR deserializing system metadata info in output file /dev/zero\n",
         "FATAL: metadata doesn't meet MIN sorting requirements. Min required = 1, actual = 0\n"},
        {"/dev/urandom", "", ""},
    };
    for (const Case& c : cases) {
        hxtest::ScopedEnvironment env(2);
        // The same return code is required in all four cases; the texts show which step gave up.
        EXPECT_EQ(readBack(c.path).rc, -1) << c.path;
        if (c.path != "/dev/urandom") {
            EXPECT_EQ(env.output.all(), c.warnings) << c.path;
            EXPECT_EQ(env.error.all(), c.errors) << c.path;
        }
    }
    unlink(fifo.c_str());
    rmdir(folder.c_str());
}

TEST_F(ResultFileTest, BadTempFileStopsTheWrite) {
    // 3 is not a valid sorting level. The file's records are otherwise those of the good global
    // one.
    const std::string bad = tempFile(global, 3);
    // Appended so that TearDown unlinks it too; temps[0] and temps[1] keep their places.
    temps.push_back(bad);
    pwr::SystemMetadata system = systemWithSixThreads();
    // The bad file stands between two good ones, so the write must stop even though a valid
    // section came first.
    EXPECT_EQ(pwr::writeResultFile(dir() + "bad.hx2", system, {}, {temps[0], bad, temps[1]}), -1);
}

}  // namespace

namespace {

// Records tagged by their place in the file (payload: the place, two bytes).
struct Placed {
    uint64_t tsc;
    uint16_t cpu;
};
// A set of sections with the order in which their records must come back. Places count on across
// the sections, so a place names one record in the whole file.
struct OrderCase {
    const char* name;
    std::vector<std::pair<uint16_t, std::vector<Placed>>> sections;  // sorting level, records
    std::vector<int> order;  // places in the order the records come back (section after section)
    size_t lanes;
};

// `count` records in groups of three sharing a time stamp, on the CPUs `cpus` in turn within a group.
std::vector<Placed> groupsOfThree(size_t count, std::array<uint16_t, 3> cpus) {
    std::vector<Placed> out;
    // With CPUs {4, 2, 0}, places 0, 1 and 2 share time 1000 and lie on CPUs 4, 2 and 0; place 3
    // starts time 1001.
    for (size_t i = 0; i < count; ++i) out.push_back({1000 + i / 3, cpus[i % 3]});
    return out;
}

// The identity order, for records that must come back just as they lie in the file.
std::vector<int> places(size_t count) {
    std::vector<int> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<int>(i);
    return out;
}

// Within each group of three: the places in the order of CPUs 0, 2, 4 when the file holds them as 4, 2, 0.
std::vector<int> groupsReversed(size_t count) {
    std::vector<int> out;
    for (size_t g = 0; g < count; g += 3) {
        // Walks each group from its last place down: the first gives 2, 1, 0. The minimum covers
        // an incomplete last group, and comparing k with g before subtracting keeps the unsigned
        // index from passing below zero.
        for (size_t k = std::min<size_t>(count, g + 3); k > g; --k) out.push_back(static_cast<int>(k - 1));
    }
    return out;
}

class ResultFileOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ResultFileOrderTest, RecordsComeBackByTimeThenSectionThenCpuThenPlace) {
    const OrderCase& c = GetParam();
    std::vector<std::string> temps;
    // Not reset per section, so the tags stay distinct throughout the file.
    int place = 0;
    for (const auto& [sorting, records] : c.sections) {
        std::vector<Rec> tagged;
        for (const Placed& p : records) {
            // The place is stored low byte first, since one byte would not cover 6000 records:
            // 5999 becomes 6F 17.
            tagged.emplace_back(p.tsc, p.cpu, std::vector<uint8_t>{static_cast<uint8_t>(place), static_cast<uint8_t>(place >> 8)});
            ++place;
        }
        temps.push_back(tempFile(tagged, sorting));
    }
    const std::string path = dir() + "order.hx2";
    ASSERT_EQ(pwr::writeResultFile(path, systemWithSixThreads(), {}, temps), 0);
    for (const auto& t : temps) unlink(t.c_str());
    const ReadBack r = readBack(path);
    ASSERT_EQ(r.rc, 0);
    std::vector<int> order;
    // Puts the two bytes together again; the shift binds tighter than the or.
    for (const auto& rec : r.records) order.push_back(std::get<2>(rec)[0] | std::get<2>(rec)[1] << 8);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(r.lanes, c.lanes);
}

// In the first case, time 3 (place 2) comes first, then 5 (place 0); the tie at 9 goes to CPU 0
// (place 3) before CPU 1 (place 1). Its lane count is 6 although only two CPUs occur, as each
// known CPU gets a lane. Where two sections tie at time 7, the earlier section wins, though its
// record lies on CPU 3 and the other on CPU 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultFileOrderTest,
    ::testing::Values(
        OrderCase{"cpu_blocks_merge_by_time_then_cpu",
                  {{pwr::SORTING_PER_CPU, {{5, 1}, {9, 1}, {3, 0}, {9, 0}}}}, {2, 0, 3, 1}, 6},
        OrderCase{"a_cpu_out_of_time_order_is_sorted", {{pwr::SORTING_PER_CPU, {{9, 0}, {5, 0}, {7, 1}}}}, {1, 2, 0}, 6},
        OrderCase{"global_ties_keep_the_file_order", {{pwr::SORTING_GLOBAL, {{4, 3}, {4, 1}, {6, 0}}}}, {0, 1, 2}, 1},
        OrderCase{"equal_times_follow_the_sections",
                  {{pwr::SORTING_PER_CPU, {{7, 3}, {8, 0}}}, {pwr::SORTING_GLOBAL, {{7, 0}, {8, 5}}}},
                  {0, 2, 1, 3},
                  7},
        // Too many CPU changes for a lane per CPU: in (time, CPU) order the section is read as one lane...
        OrderCase{"interleaved_in_time_and_cpu_order",
                  {{pwr::SORTING_PER_CPU, groupsOfThree(6000, {0, 2, 4})}}, places(6000), 1},
        // ...and with its ties against the CPU order it is copied and sorted.
        OrderCase{"interleaved_ties_against_cpu_order",
                  {{pwr::SORTING_PER_CPU, groupsOfThree(6000, {4, 2, 0})}}, groupsReversed(6000), 6}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// Records of several plug-ins, with their ids also in their payloads (one byte).
struct CensusRecord {
    uint64_t tsc;
    uint16_t cpu;
    uint8_t pluginId;
};
// Sections with the census they must give. `complete` says whether the first records could be
// determined; the tallies are checked either way.
struct CensusCase {
    const char* name;
    std::vector<std::pair<uint16_t, std::vector<CensusRecord>>> sections;  // sorting level, records
    bool complete;
    std::vector<uint8_t> firstSeen;  // worked out by hand; window [100, 1000000]
    std::vector<std::pair<uint8_t, uint64_t>> records;  // kept records per plug-in id
};

// Groups of three records sharing a time stamp on CPUs 0, 2 and 4, too many for a lane per CPU;
// the first group's records are of plug-ins 4, 3 and 5, all others of plug-in 6.
std::vector<CensusRecord> interleavedGroups() {
    std::vector<CensusRecord> out;
    const uint8_t first[] = {4, 3, 5};
    for (uint16_t i = 0; i < 6000; ++i) {
        // The unsigned 3u matters: i is promoted to int, and an int result would be a narrowing
        // conversion inside the braces. The CPUs come out as 0, 2, 4 within each group, so the
        // section is in time and CPU order.
        out.push_back({1000 + i / 3u, static_cast<uint16_t>(i % 3 * 2), i < 3 ? first[i] : uint8_t{6}});
    }
    return out;
}

class RecordCensusTest : public ::testing::TestWithParam<CensusCase> {};

// The census taken while reading names each plug-in id's first record inside the
// window in the order the buffer hands the records out, which the read-back shows too.
TEST_P(RecordCensusTest, FirstRecordsFollowTheBuffersOrder) {
    const CensusCase& c = GetParam();
    std::vector<std::string> temps;
    for (const auto& [sorting, records] : c.sections) {
        std::vector<Rec> tagged;
        std::vector<uint8_t> ids;
        for (const CensusRecord& r : records) {
            tagged.emplace_back(r.tsc, r.cpu, std::vector<uint8_t>{r.pluginId});
            ids.push_back(r.pluginId);
        }
        temps.push_back(tempFile(tagged, sorting, ids));
    }
    pwr::SystemMetadata system = systemWithSixThreads();
    // The window that the file carries and that the census must report back. Times 50 and 2000000
    // in the cases lie outside it.
    system.startTsc = 100;
    system.stopTsc = 1000000;
    const std::string path = dir() + "census.hx2";
    ASSERT_EQ(pwr::writeResultFile(path, system, {}, temps), 0);
    for (const auto& t : temps) unlink(t.c_str());
    pwr::RecordCensus census;
    const ReadBack r = readBack(path, &census);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(census.complete(), c.complete);
    for (const auto& [id, count] : c.records) {
        EXPECT_EQ(census.tally(id).records, count) << "plug-in " << int(id);
        // Each record has 15 header bytes and the one-byte id as payload, hence 16.
        EXPECT_EQ(census.tally(id).bytes, count * 16) << "plug-in " << int(id);
    }
    // An incomplete census is held only to its tallies; its window and first records are not
    // compared.
    if (!c.complete) {
        return;
    }
    EXPECT_EQ(census.start(), 100u);
    EXPECT_EQ(census.stop(), 1000000u);
    EXPECT_EQ(census.firstSeen(), c.firstSeen);
    std::vector<uint8_t> seen;
    for (const auto& [tsc, cpu, payload] : r.records) {
        // Works out the same list from the drained records, with both window edges included, so
        // the census is checked against the real order and not just against the hand-made one.
        if (tsc >= 100 && tsc <= 1000000 && std::find(seen.begin(), seen.end(), payload[0]) == seen.end()) {
            seen.push_back(payload[0]);
        }
    }
    EXPECT_EQ(seen, c.firstSeen) << "the buffer's order";
}

// In the case with times 50 and 2000000, plug-in 4 is seen first at 50, outside the window, so 3
// (at 150) precedes 4 (at 200); plug-in 5 is tallied but never listed. Records the reader leaves
// out, on unknown CPU 9 or with an all-ones time stamp, do not even reach the tallies. In the
// large case, 6000 records less the first three leave 5997 for plug-in 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordCensusTest,
    ::testing::Values(
        CensusCase{"an_earlier_time_in_a_later_cpu_block_comes_first",
                   {{pwr::SORTING_PER_CPU, {{300, 1, 3}, {400, 1, 3}, {200, 0, 4}}}}, true, {4, 3}, {{3, 2}, {4, 1}}},
        CensusCase{"equal_times_go_by_cpu", {{pwr::SORTING_PER_CPU, {{300, 2, 3}, {300, 0, 4}}}}, true, {4, 3}, {}},
        CensusCase{"a_section_out_of_time_order_is_copied_and_leaves_the_census_incomplete",
                   {{pwr::SORTING_GLOBAL, {{300, 5, 3}}}, {pwr::SORTING_GLOBAL, {{300, 0, 4}, {250, 0, 4}}}}, false,
                   {}, {{3, 1}, {4, 2}}},
        CensusCase{"equal_times_go_by_section",
                   {{pwr::SORTING_GLOBAL, {{300, 5, 3}}}, {pwr::SORTING_GLOBAL, {{300, 0, 4}, {300, 1, 5}}}}, true,
                   {3, 4, 5}, {}},
        CensusCase{"equal_times_in_one_lane_go_by_place", {{pwr::SORTING_GLOBAL, {{300, 4, 4}, {300, 1, 3}}}}, true,
                   {4, 3}, {}},
        CensusCase{"records_outside_the_window_are_counted_but_never_first",
                   {{pwr::SORTING_GLOBAL, {{50, 0, 4}, {150, 0, 3}, {200, 0, 4}, {2000000, 0, 5}}}}, true, {3, 4},
                   {{3, 1}, {4, 2}, {5, 1}}},
        CensusCase{"records_left_out_are_not_counted",
                   {{pwr::SORTING_GLOBAL, {{150, 0, 3}, {160, 9, 4}, {~uint64_t{0}, 1, 5}}}}, true, {3},
                   {{3, 1}, {4, 0}, {5, 0}}},
        CensusCase{"one_lane_over_a_section_of_cpus", {{pwr::SORTING_PER_CPU, interleavedGroups()}}, true,
                   {4, 3, 5, 6}, {{4, 1}, {3, 1}, {5, 1}, {6, 5997}}}),
    [](const ::testing::TestParamInfo<CensusCase>& info) { return std::string(info.param.name); });

}  // namespace
