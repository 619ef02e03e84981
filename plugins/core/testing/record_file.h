// Test helpers of the collectors: a settable reference clock and the records of
// a finished collector temp file (descriptor checked, payloads kept as bytes).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/clock_source.h"
#include "driver/driver_record.h"
#include "resultfile/collection_descriptor.h"

namespace hxtest {

class StepClock : public pwr::HXClockSource {
public:
    StepClock() : HXClockSource("7e1f0c2a-0000-4000-8000-000000000029", "SET", "test clock") {}
    float getFreqMHz() override { return 1.0f; }
    uint64_t getTime() override { return now; }
    uint64_t now = 0;
};

struct StoredRecord {
    hx_driver_msg header;
    std::vector<uint8_t> payload;
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

// The records behind the descriptor of the file at `path`; the descriptor must
// count exactly the bytes that follow it and carry sorting level 1.
inline std::vector<StoredRecord> readRecordFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<StoredRecord> records;
    if (file.size() < pwr::c_collectionDescriptorSize) {
        ADD_FAILURE() << path << " is shorter than a descriptor";
        return records;
    }
    const pwr::CollectionDescriptor descriptor = pwr::CollectionDescriptor::decode(file.data());
    EXPECT_EQ(descriptor.byteCount + pwr::c_collectionDescriptorSize, file.size());
    EXPECT_EQ(descriptor.sortingLevel, 1);
    size_t at = pwr::c_collectionDescriptorSize;
    while (at + pwr::c_recordHeaderSize <= file.size()) {
        StoredRecord record{};
        pwr::decodeRecordHeader(file.data() + at, record.header);
        at += pwr::c_recordHeaderSize;
        if (at + record.header.payloadLength > file.size()) {
            ADD_FAILURE() << "record past the end of " << path;
            break;
        }
        record.payload.assign(file.begin() + static_cast<long>(at),
                              file.begin() + static_cast<long>(at + record.header.payloadLength));
        at += record.header.payloadLength;
        records.push_back(std::move(record));
    }
    EXPECT_EQ(at, file.size());
    return records;
}

}  // namespace hxtest
