// The identity the marks of output files keep: two files that differ in one part
// alone, all else the same, are two files; the same parts are one file. Each row
// changes one part of a regular file's facts (a filesystem that gives every part).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>

#include "output_file_identity.h"

namespace {

pwr::FileFacts ourFile() {
    pwr::FileFacts facts;
    facts.status.stx_mask = STATX_TYPE | STATX_INO | STATX_BTIME;
    facts.status.stx_mode = S_IFREG | 0644;
    facts.status.stx_ino = 131074;
    facts.status.stx_dev_major = 8;
    facts.status.stx_dev_minor = 1;
    facts.status.stx_btime.tv_sec = 1700000000;
    facts.status.stx_btime.tv_nsec = 123456789;
    facts.hasGeneration = true;
    facts.generation = 3141592653u;
    facts.hasHandle = true;
    facts.handleType = 1;
    facts.handleBytes = 8;
    const unsigned char handle[] = {0x02, 0x00, 0x02, 0x00, 0x4d, 0x3c, 0x52, 0xbb};
    std::memcpy(facts.handle, handle, sizeof(handle));
    return facts;
}

struct Row {
    const char* name;
    std::function<void(pwr::FileFacts&)> change;
    bool sameFile;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class FileIdentity : public testing::TestWithParam<Row> {};

TEST_P(FileIdentity, TellsFilesApartByAnyOnePartTheyDifferIn) {
    pwr::FileFacts marked = ourFile();
    pwr::FileFacts now = ourFile();
    GetParam().change(now);
    pwr::Identity before{};
    pwr::Identity after{};
    pwr::identityFrom(marked, before);
    pwr::identityFrom(now, after);
    EXPECT_EQ(pwr::sameFile(before, after), GetParam().sameFile);
    EXPECT_EQ(pwr::sameFile(after, before), GetParam().sameFile);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, FileIdentity,
    testing::Values(
        Row{"nothing", [](pwr::FileFacts&) {}, true},
        // Settings of the open file, and times that change as the file is written,
        // are no part of it.
        Row{"permissionsAndModificationTime",
            [](pwr::FileFacts& facts) {
                facts.status.stx_mode = S_IFREG | 0600;
                facts.status.stx_mtime.tv_sec = 1800000000;
            },
            true},
        Row{"device", [](pwr::FileFacts& facts) { facts.status.stx_dev_minor = 2; }, false},
        Row{"deviceMajor", [](pwr::FileFacts& facts) { facts.status.stx_dev_major = 9; }, false},
        Row{"inodeNumber", [](pwr::FileFacts& facts) { facts.status.stx_ino = 131075; }, false},
        Row{"typeFifo", [](pwr::FileFacts& facts) { facts.status.stx_mode = S_IFIFO | 0644; }, false},
        Row{"typeSocket", [](pwr::FileFacts& facts) { facts.status.stx_mode = S_IFSOCK | 0644; }, false},
        Row{"birthSeconds", [](pwr::FileFacts& facts) { facts.status.stx_btime.tv_sec = 1700000001; }, false},
        Row{"birthNanoseconds", [](pwr::FileFacts& facts) { facts.status.stx_btime.tv_nsec = 123456790; }, false},
        Row{"generation", [](pwr::FileFacts& facts) { facts.generation = 3141592654u; }, false},
        Row{"generationHighBit", [](pwr::FileFacts& facts) { facts.generation ^= 0x80000000u; }, false},
        Row{"handleLastByte", [](pwr::FileFacts& facts) { facts.handle[7] = 0xbc; }, false},
        Row{"handleFirstByte", [](pwr::FileFacts& facts) { facts.handle[0] = 0x03; }, false},
        Row{"handleType", [](pwr::FileFacts& facts) { facts.handleType = 0xf8; }, false},
        Row{"handleLength", [](pwr::FileFacts& facts) { facts.handleBytes = 12; }, false}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
