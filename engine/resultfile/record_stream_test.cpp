/*
 * Feeds made-up record streams through both ways of taking them and compares the bytes that come
 * back with those sent. The drain cases vary the size of the reads and the stream's final result,
 * then read the temp file back as a section. The block test cuts the stream at fixed distances
 * regardless of record borders and empties the buffer again at the end.
 */
#include "resultfile/record_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "buffer/backing_store.h"
#include "driver/driver_record.h"
#include "buffer/hx_buffer.h"
#include "resultfile/section_reader.h"
#include "resultfile/section_test_util.h"
#include "resultfile/temp_section.h"
#include "../../tests/support/fake_tree.h"

namespace {

// A stream that hands out `data` in reads of at most `chunk` bytes, then `last`.
pwr::StreamRead chunked(const std::vector<uint8_t>& data, size_t chunk, ssize_t last = 0) {
    // The position is shared so that copies of the returned function continue the same stream
    // instead of starting over.
    auto at = std::make_shared<size_t>(0);
    // `data` is held by reference, so the vector must outlive the returned function.
    return [&data, chunk, last, at](void* out, size_t n) -> ssize_t {
        if (*at == data.size()) return last;
        const size_t k = std::min({n, chunk, data.size() - *at});
        std::memcpy(out, data.data() + *at, k);
        *at += k;
        return static_cast<ssize_t>(k);
    };
}

// The first argument rises with each record, so time order equals stream order and the block test
// can compare the bytes directly.
std::vector<uint8_t> stream(size_t records) {
    std::vector<uint8_t> s;
    for (size_t i = 0; i < records; ++i) {
        hxtest::append(s, hxtest::record(10 + i, static_cast<uint16_t>(i % 3), static_cast<uint16_t>(i % 40),
                                         static_cast<uint8_t>(i)));
    }
    return s;
}

// `last` is what the stream returns once its data is used up: 0 for a normal end, -1 for a failed
// read, which must come back as `rc`.
struct DrainCase {
    const char* name;
    size_t records;
    size_t chunk;
    ssize_t last;
    int rc;
};

class DrainTest : public ::testing::TestWithParam<DrainCase> {};

TEST_P(DrainTest, StreamBecomesOneTempSection) {
    const DrainCase& c = GetParam();
    const auto data = stream(c.records);
    std::string path;
    pwr::TempPath registration;
    FILE* temp = pwr::createCollectorTempFile(hxtest::scratchDir() + "/", "HXKernelCollector", path, registration);
    // Leaves room for the descriptor, which the drain writes at the file's start; without this gap
    // it would overwrite the first records.
    ASSERT_EQ(fseeko(temp, pwr::c_collectionDescriptorSize, SEEK_SET), 0);
    uint64_t bytes = 0;
    EXPECT_EQ(pwr::drainToTempSection(chunked(data, c.chunk, c.last), temp, "clock-uuid", bytes), c.rc);
    fclose(temp);
    // After a failed drain no descriptor has been written, so there is no section to read back.
    if (c.rc == 0) {
        FILE* in = fopen(path.c_str(), "rb");
        pwr::SectionReader reader(in);
        pwr::CollectionDescriptor d;
        ASSERT_EQ(reader.readDescriptor(d), 1);
        EXPECT_EQ(d.byteCount, data.size());
        EXPECT_EQ(d.sortingLevel, pwr::SORTING_PER_CPU);
        EXPECT_EQ(d.clockUUID, "clock-uuid");
        std::vector<uint8_t> back;
        ASSERT_EQ(reader.readPayload(d.byteCount, back), 0);
        EXPECT_EQ(back, data);
        // Descriptor and payload account for the whole file, so nothing was written twice or left
        // behind them.
        EXPECT_EQ(reader.fileSize(), pwr::c_collectionDescriptorSize + data.size());
        fclose(in);
    }
    unlink(path.c_str());
}

// Reads of 1,000 bytes cut records at arbitrary places, while 65,536 matches the drain's own piece
// size. The error case hands out all its data first and fails only on the read after it.
INSTANTIATE_TEST_SUITE_P(Cases, DrainTest,
                         ::testing::Values(DrainCase{"empty_stream", 0, 65536, 0, 0},
                                           DrainCase{"records_split_across_reads", 5000, 1000, 0, 0},
                                           DrainCase{"full_reads", 5000, 65536, 0, 0},
                                           DrainCase{"read_error", 100, 500, -1, -1}),
                         [](const ::testing::TestParamInfo<DrainCase>& info) { return std::string(info.param.name); });

TEST(ContinuousRecordBlockTest, RecordSplitBetweenBlocksIsKeptNotLost) {
    const auto data = stream(50);
    pwr::HXBuffer buffer(std::make_unique<pwr::HXExtensibleBackingStore>(4096), 3, 4096);
    pwr::ContinuousRecordBlock block;
    long total = 0;
    for (size_t at = 0; at < data.size(); at += 333) {
        const size_t n = std::min<size_t>(333, data.size() - at);
        block.append(data.data() + at, n);
        const long put = block.deliver(buffer);
        ASSERT_GE(put, 0);
        total += put;
        // What is left must be shorter than the largest record, or a complete one was held back.
        EXPECT_LT(block.pending(), pwr::c_largestRecordBytes);
    }
    EXPECT_EQ(total, 50);
    EXPECT_EQ(block.pending(), 0u);
    std::vector<uint8_t> back;
    while (const hx_driver_msg* m = buffer.get_msg()) {
        const auto* p = reinterpret_cast<const uint8_t*>(m);
        // A record in the buffer is its 15 header bytes followed directly by the payload, the same
        // layout as in the stream.
        back.insert(back.end(), p, p + 15 + m->payloadLength);
    }
    EXPECT_EQ(back, data) << "records come back whole, in time order";
}

}  // namespace
