#include "resultfile/temp_section_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "../../tests/support/fake_tree.h"

namespace {

using Failure = pwr::TempSectionFile::Failure;

std::string dir() { return hxtest::scratchDir() + "/"; }

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TempSectionFileTest, FinishedSectionHasItsDescriptorBeforeTheRecordsAndIsHandedOver) {
    std::string path;
    {
        pwr::TempSectionFile section;
        ASSERT_EQ(section.create(dir(), "Probe"), Failure::None);
        EXPECT_EQ(section.path().rfind(dir() + "Probe_tmp.", 0), 0u);
        ASSERT_EQ(std::fwrite("abc", 1, 3, section.stream()), 3u);
        EXPECT_EQ(section.release(), "") << "an unfinished section is not handed over";
        ASSERT_EQ(section.finish({3, pwr::SORTING_GLOBAL, "clock"}), Failure::None);
        EXPECT_FALSE(section.isOpen());
        path = section.release();
        EXPECT_EQ(section.release(), "") << "handed over once";
    }
    ASSERT_TRUE(exists(path)) << "a released section outlives its owner";
    const std::vector<uint8_t> bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 47u + 3u);
    const pwr::CollectionDescriptor descriptor = pwr::CollectionDescriptor::decode(bytes.data());
    EXPECT_EQ(descriptor.byteCount, 3u);
    EXPECT_EQ(descriptor.sortingLevel, pwr::SORTING_GLOBAL);
    EXPECT_EQ(descriptor.clockUUID, "clock");
    EXPECT_EQ(std::string(bytes.begin() + 47, bytes.end()), "abc");
    unlink(path.c_str());
}

TEST(TempSectionFileTest, SectionsNotHandedOverAreRemoved) {
    std::string unfinished;
    std::string finished;
    {
        pwr::TempSectionFile section;
        ASSERT_EQ(section.create(dir(), "Probe"), Failure::None);
        unfinished = section.path();
        ASSERT_EQ(section.create(dir(), "Probe"), Failure::None);
        EXPECT_FALSE(exists(unfinished)) << "a new section replaces the earlier one";
        ASSERT_EQ(section.finish({0, pwr::SORTING_PER_CPU, ""}), Failure::None);
        finished = section.path();
        EXPECT_TRUE(exists(finished));
    }
    EXPECT_FALSE(exists(finished));
}

TEST(TempSectionFileTest, FailuresNameTheStepAndLeaveNothingBehind) {
    pwr::TempSectionFile section;
    EXPECT_EQ(section.finish({0, pwr::SORTING_PER_CPU, ""}), Failure::Rewind) << "nothing created";
    errno = 0;
    EXPECT_EQ(section.create(dir() + "missing/", "Probe"), Failure::Create);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(section.isOpen());
    EXPECT_EQ(section.release(), "");
}

}  // namespace
