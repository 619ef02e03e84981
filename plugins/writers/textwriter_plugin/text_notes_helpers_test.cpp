/*
 * Checks the helpers through what they leave behind: text captured in memory for notes and
 * headers, files on disk for staged outputs, and plain numbers for combined keys. The output test
 * runs a full open, write and finish first, then tries to open again in a process where removal
 * has begun.
 */
#include "textwriter_plugin/text_notes_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "removal_began.h"

namespace {

// Runs a printer against a memory stream and returns what it wrote. The buffer and size are read
// only after fclose, which brings them up to date, and the buffer is the caller's to free.
template <typename Print>
std::string printed(Print print) {
    char* data = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&data, &size);
    print(out);
    std::fclose(out);
    std::string text(data, size);
    std::free(data);
    return text;
}

TEST(TextNotesHelpers, NotesPrintAtTheirOwnLocationInOrder) {
    TextNotesMap notes;
    notes[3].addNote("after 1", pwr::TextNotes::AFTER_TABLE);
    notes[3].addNote("after 2", pwr::TextNotes::AFTER_TABLE);
    notes[4].addNote("before", pwr::TextNotes::BEFORE_TABLE);
    // The iterators are taken after the last insertion, since a new key may rehash the map and
    // invalidate them.
    const auto onlyAfter = notes.find(3);
    const auto onlyBefore = notes.find(4);
    EXPECT_EQ(printed([&](FILE* f) { processPreTableTextNotes(f, onlyAfter); }), "");
    EXPECT_EQ(printed([&](FILE* f) { processPostTableTextNotes(f, onlyAfter); }), "after 1\n\nafter 2\n\n");
    EXPECT_EQ(printed([&](FILE* f) { processPreMetricTextNotes(f, onlyBefore); }), "before\n\n");
    EXPECT_EQ(printed([&](FILE* f) { processPostMetricTextNotes(f, onlyBefore); }), "");
    EXPECT_EQ(printed([](FILE* f) { processMetricContainerHeader(f, "==\nH\n=="); }), "==\nH\n==\n\n");
}

// The text writers' outputs: written beside their names and put under them once
// finished; once a signal's removal began (another thread of the process took it),
// none is made.
TEST(TextOutput, IsWrittenBesideItsNameAndNothingIsMadeOnceASignalsRemovalBegan) {
    const std::string folder = hxtest::scratchDir() + "/text-output";
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/out.csv";
    FILE* output = nullptr;
    std::unique_ptr<pwr::StagedOutput> staged;
    ASSERT_TRUE(reopenTextOutput(output, staged, path));
    std::fputs("whole", output);
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(finishTextOutput(output, staged));
    EXPECT_EQ(std::filesystem::file_size(path), 5u);
    // Clears the finished report so that the folder is empty before the second half, which expects
    // to find no file at all.
    std::filesystem::remove(path);

    pid_t child = 0;
    // The callback gives 0 only if the open is refused and both the stream and the staged object
    // stay null.
    ASSERT_NO_FATAL_FAILURE(hxtest::runAfterRemovalBegan(
        [&] { return reopenTextOutput(output, staged, path) || output != nullptr || staged != nullptr ? 1 : 0; },
        &child));
    EXPECT_EQ(hxtest::filesBelow(folder), std::vector<std::string>{});
}

// 5 and 7 differ so that swapped halves would show; the all-ones key checks that the shift leaves
// just the upper 32 bits.
TEST(TextNotesHelpers, CombinedIdHalves) {
    const std::uint64_t id = makeCombinedId(5, 7);
    EXPECT_EQ(id, 0x0000000500000007ULL);
    EXPECT_EQ(extractMetricIdFromCombinedId(id), 5u);
    EXPECT_EQ(extractTableIdFromCombinedId(id), 7u);
    EXPECT_EQ(extractMetricIdFromCombinedId(~0ULL), 0xFFFFFFFFu);
}

}  // namespace
