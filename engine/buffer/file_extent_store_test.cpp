/*
 * Checks the extent store against a file whose byte values equal their offsets, so each expected
 * result can be written as ranges of file offsets. The fixture's window of 7 bytes is smaller than
 * most of the stores, which forces reloads in the middle of reads. The tests cover sequential
 * passes and views, the calls that keep or move the read head, and refused or failing operations.
 */
#include "buffer/file_extent_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../../tests/support/fake_tree.h"

namespace {

using Extent = pwr::FileExtentStore::Extent;

// A file of 200 bytes, byte i holding i; the store reads its extents through a window of 7 bytes.
class FileExtentStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = hxtest::scratchDir() + "/extents.bin";
        std::vector<char> bytes(200);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
        FILE* f = std::fopen(m_path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
        m_file = std::make_shared<const pwr::FileExtentStore::File>(open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(m_file->fd(), 0);
    }
    void TearDown() override { unlink(m_path.c_str()); }

    pwr::FileExtentStore store(std::vector<Extent> extents) { return pwr::FileExtentStore(m_file, std::move(extents), 7); }

    std::string m_path;
    std::shared_ptr<const pwr::FileExtentStore::File> m_file;
};

// Each range is half open: {10, 15} gives 10 to 14, matching an extent of offset 10 and length 5.
std::vector<uint8_t> values(std::initializer_list<std::pair<int, int>> ranges) {
    std::vector<uint8_t> out;
    for (const auto& [from, to] : ranges) {
        for (int v = from; v < to; ++v) out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

TEST_F(FileExtentStoreTest, ReadsTheExtentsOneAfterTheOtherThroughItsWindow) {
    // An empty extent and extents that cross window edges; reads of 5 bytes straddle both.
    pwr::FileExtentStore s = store({{10, 5}, {30, 0}, {100, 20}, {3, 2}});
    const std::vector<uint8_t> expected = values({{10, 15}, {100, 120}, {3, 5}});
    ASSERT_EQ(s.size(), expected.size());
    // The second pass starts with the window still on the last bytes, so it also checks that a
    // head in front of the window reloads it.
    for (int pass = 0; pass < 2; ++pass) {
        s.resetForRead();
        std::vector<uint8_t> got;
        uint8_t piece[5];
        for (size_t n; (n = s.read(piece, sizeof(piece))) > 0;) {
            // c_failed is the largest size_t, so a failed read passes the loop's test and has to
            // be caught here.
            ASSERT_NE(n, pwr::HXBufferProvider::c_failed);
            got.insert(got.end(), piece, piece + n);
        }
        EXPECT_EQ(got, expected) << "pass " << pass;
    }
    s.resetForRead();
    std::vector<size_t> views;
    const uint8_t* view = nullptr;
    for (size_t n; (n = s.readView(view, 100)) > 0;) views.push_back(n);
    EXPECT_EQ(views, (std::vector<size_t>{7, 7, 7, 6})) << "a view never reaches past the window";
}

TEST_F(FileExtentStoreTest, PeekReadAtAndReadBackLeaveOrMoveTheHeadAsTheyShould) {
    pwr::FileExtentStore s = store({{50, 4}, {60, 10}});
    uint8_t b[6] = {};
    ASSERT_EQ(s.read(b, 2), 2u);
    // The head is at 2, so the peek takes the last two bytes of the first extent and the first two
    // of the second.
    ASSERT_EQ(s.peek(b, 4), 4u);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), values({{52, 54}, {60, 62}}));
    // Offset 9 is 5 bytes into the second extent, which starts at 4; 5 of the store's 14 bytes are
    // left.
    ASSERT_EQ(s.readAt(9, b, 6), 5u) << "fewer at the end";
    EXPECT_EQ(std::vector<uint8_t>(b, b + 5), values({{65, 70}}));
    ASSERT_EQ(s.readBack(b, 6), 2u) << "only the bytes in front of the head";
    EXPECT_EQ(std::vector<uint8_t>(b, b + 2), values({{50, 52}}));
    // Starts at 50 again only if peek and readAt kept the head at 2 and readBack then moved it to
    // 0.
    ASSERT_EQ(s.read(b, 3), 3u);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 3), values({{50, 53}}));
}

TEST_F(FileExtentStoreTest, RefusesWritesAndFailsWhereTheFileEnds) {
    pwr::FileExtentStore s = store({{195, 10}});
    EXPECT_EQ(s.write("x", 1), pwr::HXBufferProvider::c_failed);
    EXPECT_EQ(s.insert(0, "x", 1), -1);
    uint8_t b[10];
    // The first window wants 7 bytes but the file gives 5 and then ends, so the load fails as a
    // whole and no short count is returned.
    EXPECT_EQ(s.read(b, sizeof(b)), pwr::HXBufferProvider::c_failed) << "the file holds 5 of the 10 bytes";
    auto copy = s.clone(64);
    EXPECT_EQ(copy->write("xy", 2), 2u) << "a clone is a store that can be written";
}

}  // namespace
