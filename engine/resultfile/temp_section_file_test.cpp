/*
 * Exercises pwr::TempSectionFile through its whole life: create, write to its stream, finish with
 * a descriptor, then either release or destruction. The checks look at the file system from
 * outside, so a released section must still exist after its owner is gone, while one that was not
 * released must have vanished. A parameterized test replays that life in a forked child and ends
 * the child with a signal at three different points. The last test watches the count kept by
 * pwr::TempPath, which has to come back to its starting value.
 */
#include "resultfile/temp_section_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "base/temp_paths.h"
#include "../../tests/support/child_process.h"
#include "../../tests/support/fake_tree.h"

namespace {

using Failure = pwr::TempSectionFile::Failure;

std::string dir() { return hxtest::scratchDir() + "/"; }

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Reads the bytes unchanged, which the offsets checked against the descriptor depend on; a file
// that cannot be opened gives an empty vector.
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
        // The refused release must leave the section usable, because finish() and the second
        // release() below work on the same object.
        EXPECT_EQ(section.release(), "") << "an unfinished section is not handed over";
        ASSERT_EQ(section.finish({3, pwr::SORTING_GLOBAL, "clock"}), Failure::None);
        EXPECT_FALSE(section.isOpen());
        path = section.release();
        EXPECT_EQ(section.release(), "") << "handed over once";
    }
    ASSERT_TRUE(exists(path)) << "a released section outlives its owner";
    const std::vector<uint8_t> bytes = readFile(path);
    // The descriptor takes 47 bytes at the front, so the three bytes of "abc" end up at offsets 47
    // to 49.
    ASSERT_EQ(bytes.size(), 47u + 3u);
    const pwr::CollectionDescriptor descriptor = pwr::CollectionDescriptor::decode(bytes.data());
    EXPECT_EQ(descriptor.byteCount, 3u);
    EXPECT_EQ(descriptor.sortingLevel, pwr::SORTING_GLOBAL);
    EXPECT_EQ(descriptor.clockUUID, "clock");
    EXPECT_EQ(std::string(bytes.begin() + 47, bytes.end()), "abc");
    // Nothing owns the file after release(), so the test has to remove it.
    unlink(path.c_str());
}

TEST(TempSectionFileTest, SectionsNotHandedOverAreRemoved) {
    std::string unfinished;
    std::string finished;
    {
        pwr::TempSectionFile section;
        ASSERT_EQ(section.create(dir(), "Probe"), Failure::None);
        unfinished = section.path();
        // Calling create() on an object that already holds a section drops the old file first, so
        // one object never leaves two files behind.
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
    // Cleared so that the ENOENT below can only come from this create() call.
    errno = 0;
    EXPECT_EQ(section.create(dir() + "missing/", "Probe"), Failure::Create);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(section.isOpen());
    EXPECT_EQ(section.release(), "");
}

// How far a section got when the process meets its signal.
enum class Stage { Writing, Finished, HandedOver };

class TempSectionSignal : public testing::TestWithParam<std::tuple<Stage, int>> {};

// Every collector's section, from its creation on, goes with a signal that ends the
// process: also once handed over, so that it is never left unregistered while the
// engine, which registers it too, takes it over.
TEST_P(TempSectionSignal, EndingSignalRemovesTheFile) {
    const Stage stage = std::get<0>(GetParam());
    pid_t child = 0;
    std::string path;
    ASSERT_NO_FATAL_FAILURE(hxtest::forkChildAwaitingSignal(
        [&](const hxtest::TellAndWait& tellAndWait) {
            pwr::TempSectionFile section;
            // An empty path tells the parent that creation failed, and the ASSERT_FALSE on path
            // then stops the test.
            if (section.create(dir(), "Probe") != Failure::None) tellAndWait("");
            std::fwrite("abc", 1, 3, section.stream());
            // Moves the bytes out of the stdio buffer, so the file really holds data when the
            // signal arrives.
            std::fflush(section.stream());
            if (stage != Stage::Writing) section.finish({3, pwr::SORTING_GLOBAL, "clock"});
            // release() ends the destructor's duty to remove the file, yet the path it returns
            // must still disappear on the signal.
            tellAndWait(stage == Stage::HandedOver ? section.release() : section.path());
        },
        &child, &path));
    ASSERT_FALSE(path.empty());
    // Shows that the file was there while the child waited; without this, its absence afterwards
    // would prove nothing.
    ASSERT_TRUE(exists(path));
    ASSERT_NO_FATAL_FAILURE(hxtest::endChildWithSignal(child, std::get<1>(GetParam())));
    EXPECT_FALSE(exists(path));
    // Matters only when the expectation above failed; otherwise there is nothing left to remove
    // and the result is ignored.
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, TempSectionSignal,
    testing::Combine(testing::Values(Stage::Writing, Stage::Finished, Stage::HandedOver),
                     testing::ValuesIn(hxtest::kEndingSignals)),
    [](const testing::TestParamInfo<std::tuple<Stage, int>>& info) {
        const Stage stage = std::get<0>(info.param);
        const char* name = stage == Stage::Writing ? "Writing" : stage == Stage::Finished ? "Finished" : "HandedOver";
        // The std::string in the middle makes this a string concatenation, since two character
        // pointers cannot be added.
        return name + std::string("_") + hxtest::signalName({std::get<1>(info.param), info.index});
    });

// A section let go no longer holds a place among the files removed on a signal.
TEST(TempSectionFileTest, DiscardedSectionIsNoLongerRemovedOnASignal) {
    // Compared as a difference, because other code in the process may hold registrations of its
    // own.
    const size_t before = pwr::TempPath::registered();
    {
        pwr::TempSectionFile section;
        ASSERT_EQ(section.create(dir(), "Probe"), Failure::None);
        EXPECT_EQ(pwr::TempPath::registered(), before + 1);
        ASSERT_EQ(section.create(dir(), "Probe"), Failure::None);
        EXPECT_EQ(pwr::TempPath::registered(), before + 1) << "the earlier section's place is given back";
        section.discard();
        EXPECT_EQ(pwr::TempPath::registered(), before);
    }
    // The destructor runs after discard() and must not give the same place back twice, which would
    // take the count below its start.
    EXPECT_EQ(pwr::TempPath::registered(), before);
}

}  // namespace
