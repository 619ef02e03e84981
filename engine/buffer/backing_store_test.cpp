#include "buffer/backing_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <numeric>
#include <vector>

#include "child_process.h"
#include "utils/file_utils.h"

namespace {

namespace fs = std::filesystem;

std::vector<char> pattern(size_t n, int seed) {
    std::vector<char> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) % 251);
    }
    return bytes;
}

// Writes `bytes` in chunks of `chunk`.
void writeAll(pwr::HXBufferProvider& store, const std::vector<char>& bytes, size_t chunk) {
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        const size_t n = std::min(chunk, bytes.size() - at);
        ASSERT_EQ(store.write(bytes.data() + at, n), n);
    }
}

std::vector<char> readAll(pwr::HXBufferProvider& store, size_t chunk) {
    std::vector<char> out;
    std::vector<char> piece(chunk);
    for (;;) {
        const size_t n = store.read(piece.data(), chunk);
        EXPECT_NE(n, pwr::HXBufferProvider::c_failed);
        if (n == 0 || n == pwr::HXBufferProvider::c_failed) break;
        out.insert(out.end(), piece.begin(), piece.begin() + static_cast<long>(n));
    }
    return out;
}

std::vector<char> readAllBackwards(pwr::HXBufferProvider& store, size_t chunk) {
    store.resetForReadBack();
    std::vector<char> out;
    std::vector<char> piece(chunk);
    for (;;) {
        const size_t n = store.readBack(piece.data(), chunk);
        EXPECT_NE(n, pwr::HXBufferProvider::c_failed);
        if (n == 0 || n == pwr::HXBufferProvider::c_failed) break;
        out.insert(out.begin(), piece.begin(), piece.begin() + static_cast<long>(n));
    }
    return out;
}

size_t openDescriptors() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

struct SpillCase {
    unsigned long maxWindow;
    size_t bytes;
    size_t writeChunk;
    size_t readChunk;
};

class BackingStoreSpill : public ::testing::TestWithParam<SpillCase> {};

TEST_P(BackingStoreSpill, ReadsBackWhatWasWrittenForwardsBackwardsAndAfterInsert) {
    const SpillCase c = GetParam();
    pwr::HXExtensibleBackingStore store(c.maxWindow);
    const std::vector<char> data = pattern(c.bytes, 1);
    writeAll(store, data, c.writeChunk);
    ASSERT_EQ(store.size(), data.size());
    EXPECT_LE(store.windowCapacity(), c.maxWindow);

    store.resetForRead();
    EXPECT_EQ(readAll(store, c.readChunk), data);
    // Spill checked on disk: the file holds everything below the window, and
    // only data that outgrows the window makes one.
    EXPECT_EQ(store.hasSpillFile(), c.bytes > c.maxWindow);
    if (c.bytes > c.maxWindow) {
        struct stat st {};
        ASSERT_EQ(stat(store.path().c_str(), &st), 0);
        EXPECT_GE(static_cast<size_t>(st.st_size), c.bytes - c.maxWindow);
    }

    EXPECT_EQ(readAllBackwards(store, c.readChunk), data);

    // Insert at 0 and in the middle shifts everything behind by the inserted length.
    const std::vector<char> front = pattern(37, 2);
    ASSERT_EQ(store.insert(0, front.data(), front.size()), 0);
    std::vector<char> expected = front;
    expected.insert(expected.end(), data.begin(), data.end());
    const std::vector<char> middle = pattern(5, 3);
    const size_t at = expected.size() / 2;
    ASSERT_EQ(store.insert(at, middle.data(), middle.size()), 0);
    expected.insert(expected.begin() + static_cast<long>(at), middle.begin(), middle.end());
    ASSERT_EQ(store.size(), expected.size());
    store.resetForRead();
    EXPECT_EQ(readAll(store, c.readChunk), expected);
    EXPECT_EQ(readAllBackwards(store, c.readChunk), expected);
}

INSTANTIATE_TEST_SUITE_P(Windows, BackingStoreSpill,
                         ::testing::Values(SpillCase{1, 40, 3, 5}, SpillCase{16, 1000, 7, 13},
                                           SpillCase{64, 64, 64, 64}, SpillCase{1 << 20, (1 << 20) + 4099, 65536, 4096}));

// A reader of many stores asks for small views, so that all of them stay in
// cache: a spilled store then loads pieces of about that size, and appending
// afterwards grows its window back, with every byte where it belongs.
TEST(BackingStore, SmallViewsLoadSmallPiecesAndAppendingGrowsTheWindowBack) {
    constexpr size_t c_window = 64 << 10;
    constexpr size_t c_view = 8 << 10;
    pwr::HXExtensibleBackingStore store(c_window);
    const std::vector<char> data = pattern(5 * c_window + 123, 4);
    writeAll(store, data, 4096);
    store.resetForRead();
    std::vector<char> viewed;
    for (;;) {
        const uint8_t* view = nullptr;
        const size_t n = store.readView(view, c_view);
        ASSERT_NE(n, pwr::HXBufferProvider::c_failed);
        if (n == 0) break;
        EXPECT_LE(n, c_view);
        viewed.insert(viewed.end(), view, view + n);
    }
    EXPECT_EQ(viewed, data);
    EXPECT_EQ(store.windowCapacity(), c_view);

    const std::vector<char> more = pattern(2 * c_window + 77, 5);
    writeAll(store, more, 1000);
    EXPECT_EQ(store.windowCapacity(), c_window);
    std::vector<char> expected = data;
    expected.insert(expected.end(), more.begin(), more.end());
    store.resetForRead();
    EXPECT_EQ(readAll(store, 5000), expected);
    EXPECT_EQ(readAllBackwards(store, 3000), expected);
}

// An insert moves every byte behind its offset up by its length: within the
// window (data and inserted bytes fit), across a spilled store's window and file,
// longer than the pieces the bytes move in, at the start, the middle and the end.
struct InsertCase {
    unsigned long maxWindow;
    size_t bytes;
    size_t offset;
    size_t length;
};

class BackingStoreInsert : public ::testing::TestWithParam<InsertCase> {};

TEST_P(BackingStoreInsert, MovesTheBytesBehindUp) {
    const InsertCase c = GetParam();
    pwr::HXExtensibleBackingStore store(c.maxWindow);
    const std::vector<char> data = pattern(c.bytes, 4);
    writeAll(store, data, 1000);
    const std::vector<char> inserted = pattern(c.length, 5);
    ASSERT_EQ(store.insert(c.offset, inserted.data(), inserted.size()), 0);
    std::vector<char> expected = data;
    expected.insert(expected.begin() + static_cast<long>(c.offset), inserted.begin(), inserted.end());
    ASSERT_EQ(store.size(), expected.size());
    // Appending goes on behind the moved bytes.
    const std::vector<char> more = pattern(300, 6);
    ASSERT_EQ(store.write(more.data(), more.size()), more.size());
    expected.insert(expected.end(), more.begin(), more.end());
    store.resetForRead();
    EXPECT_EQ(readAll(store, 777), expected);
    EXPECT_EQ(readAllBackwards(store, 555), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, BackingStoreInsert,
                         ::testing::Values(InsertCase{1 << 20, 1000, 400, 31}, InsertCase{1 << 20, 1000, 1000, 31},
                                           InsertCase{1 << 20, 1000, 0, 31}, InsertCase{4096, 300000, 150001, 31},
                                           InsertCase{4096, 300000, 299990, 31}, InsertCase{4096, 300000, 7, 70000},
                                           InsertCase{1 << 16, 200000, 199000, 2000}));

// Appending to a full window that was only read (reloaded at the end of the
// data by reading back) goes on behind it: nothing is lost or written out of
// bounds, and the store does not stall.
TEST(BackingStore, AppendingToAFullWindowThatWasOnlyReadGoesOn) {
    pwr::HXExtensibleBackingStore store(64);
    std::vector<char> expected = pattern(200, 7);
    writeAll(store, expected, 50);
    std::vector<char> back(100);
    store.resetForReadBack();
    ASSERT_EQ(store.readBack(back.data(), back.size()), back.size());
    store.resetForReadBack();
    const std::vector<char> more = pattern(90, 8);
    ASSERT_EQ(store.write(more.data(), more.size()), more.size());
    expected.insert(expected.end(), more.begin(), more.end());
    ASSERT_EQ(store.size(), expected.size());
    store.resetForRead();
    EXPECT_EQ(readAll(store, 33), expected);
}

// Views into the reader's room: spilled bytes are read from the file into the
// room, bytes held in the window are shown there, and bytes written while reading
// (an insert behind the read head leaves unwritten bytes in the window) are read as written.
TEST(BackingStore, ViewsIntoARoomShowSpilledBytesThereAndTheWindowsBytesInPlace) {
    constexpr size_t c_window = 4096;
    constexpr size_t c_view = 1000;
    pwr::HXExtensibleBackingStore store(c_window);
    std::vector<char> expected = pattern(6 * c_window + 321, 8);
    writeAll(store, expected, 700);
    ASSERT_TRUE(store.hasSpillFile());
    store.resetForRead();
    std::vector<uint8_t> room(c_view);
    std::vector<char> viewed;
    size_t inRoom = 0;
    size_t inPlace = 0;
    auto view = [&](size_t upTo) {
        while (viewed.size() < upTo) {
            const uint8_t* at = nullptr;
            const size_t n = store.readViewInto(at, c_view, room.data());
            ASSERT_NE(n, pwr::HXBufferProvider::c_failed);
            if (n == 0) break;
            ASSERT_LE(n, c_view);
            (at == room.data() ? inRoom : inPlace) += n;
            viewed.insert(viewed.end(), at, at + n);
        }
    };
    // A read loads the window at the start: the views go on in it.
    std::vector<char> first(100);
    ASSERT_EQ(store.read(first.data(), first.size()), first.size());
    viewed = first;
    view(3 * c_window);
    EXPECT_EQ(inPlace, c_window - first.size());
    EXPECT_EQ(inRoom, viewed.size() - c_window);

    const std::vector<char> inserted = pattern(50, 9);
    const size_t at = 5 * c_window + 7;
    ASSERT_EQ(store.insert(at, inserted.data(), inserted.size()), 0);
    expected.insert(expected.begin() + static_cast<long>(at), inserted.begin(), inserted.end());
    view(expected.size() + 1);
    EXPECT_EQ(viewed, expected);
    EXPECT_GT(inRoom, 4 * c_window);
}

TEST(BackingStore, PeekKeepsTheReadHeadAndEdgesFail) {
    pwr::HXExtensibleBackingStore store(8);
    const std::vector<char> data = pattern(30, 4);
    writeAll(store, data, 30);
    store.resetForRead();
    std::vector<char> got(20);
    ASSERT_EQ(store.peek(got.data(), 20), 20u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    ASSERT_EQ(store.read(got.data(), 20), 20u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    EXPECT_EQ(store.read(got.data(), 20), 10u);
    EXPECT_EQ(store.read(got.data(), 20), 0u);
    EXPECT_EQ(store.insert(31, data.data(), 1), -1);
    EXPECT_EQ(store.insert(3, nullptr, 4), 0);
    EXPECT_EQ(store.size(), 30u);
}

TEST(BackingStore, WriteAtReadHeadOverwritesInPlace) {
    pwr::HXExtensibleBackingStore store(4);
    const std::vector<char> data = pattern(20, 5);
    writeAll(store, data, 20);
    store.resetForRead();
    char skip[6];
    ASSERT_EQ(store.read(skip, 6), 6u);
    store.writeToReadHead();
    const char patch[3] = {'x', 'y', 'z'};
    ASSERT_EQ(store.write(patch, 3), 3u);
    std::vector<char> expected = data;
    std::copy(patch, patch + 3, expected.begin() + 6);
    store.resetForRead();
    EXPECT_EQ(readAll(store, 7), expected);
    EXPECT_EQ(store.size(), 20u);
}

TEST(BackingStore, FileIsPrivateMadeOnSpillAndRemovedWithTheStore) {
    std::string path;
    {
        pwr::HXExtensibleBackingStore store(16);
        writeAll(store, pattern(10, 6), 10);
        EXPECT_FALSE(store.hasSpillFile()) << "data that fits the window needs no file";
        writeAll(store, pattern(90, 7), 90);
        ASSERT_TRUE(store.hasSpillFile());
        path = store.path();
        EXPECT_NE(path.find("halvorix_tmp/_halv_"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u);
        auto copy = store.clone(0);
        EXPECT_EQ(copy->size(), 0u);
        EXPECT_FALSE(static_cast<pwr::HXExtensibleBackingStore&>(*copy).hasSpillFile());
        std::vector<char> expected = pattern(10, 6);
        const std::vector<char> more = pattern(90, 7);
        expected.insert(expected.end(), more.begin(), more.end());
        store.resetForRead();
        EXPECT_EQ(readAll(store, 9), expected);
    }
    struct stat st {};
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

// A process ended by a fatal signal while a store has spilled leaves no spill file behind.
TEST(BackingStore, SpillFileGoesWithAFatalSignal) {
    pid_t child = 0;
    std::string path;
    ASSERT_NO_FATAL_FAILURE(hxtest::forkChildAwaitingSignal(
        [](const hxtest::TellAndWait& tellAndWait) {
            pwr::HXExtensibleBackingStore store(16);
            writeAll(store, pattern(90, 7), 90);
            tellAndWait(store.hasSpillFile() ? store.path() : std::string());
        },
        &child, &path));
    ASSERT_FALSE(path.empty()) << "the store spilled";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_NO_FATAL_FAILURE(hxtest::endChildWithSignal(child, SIGTERM));
    EXPECT_NE(stat(path.c_str(), &st), 0) << path;
}

TEST(BackingStore, StoresWhoseDataFitsTheirWindowOpenNoFile) {
    const size_t before = openDescriptors();
    std::vector<std::unique_ptr<pwr::HXExtensibleBackingStore>> stores;
    for (int i = 0; i < 300; ++i) {
        stores.push_back(std::make_unique<pwr::HXExtensibleBackingStore>(1 << 20));
        writeAll(*stores.back(), pattern(100, i), 30);
        stores.back()->resetForRead();
        EXPECT_EQ(readAll(*stores.back(), 64), pattern(100, i));
        stores.back()->resetForReadBack();
    }
    EXPECT_EQ(openDescriptors(), before);
    for (const auto& store : stores) EXPECT_FALSE(store->hasSpillFile());
}

}  // namespace
