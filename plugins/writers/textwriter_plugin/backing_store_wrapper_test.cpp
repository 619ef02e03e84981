#include "textwriter_plugin/backing_store_wrapper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>
#include <string>

#include "testing/writer_fixture.h"
#include "utils/file_utils.h"

namespace {

class BackingStoreWrapperTest : public hxwritertest::WriterFixture {
protected:
    static std::string flushed(BackingStoreWrapper& store, bool leadingNewline = false) {
        char* data = nullptr;
        std::size_t size = 0;
        FILE* out = open_memstream(&data, &size);
        EXPECT_EQ(store.flush(out, ",", leadingNewline), 0);
        std::fclose(out);
        std::string text(data, size);
        std::free(data);
        return text;
    }
};

TEST_F(BackingStoreWrapperTest, CellsAreRightAlignedToTheWidestTextOfTheirColumn) {
    BackingStoreWrapper store("T", "n/a");
    EXPECT_EQ(store.addColumn("Timestamp"), 0);
    EXPECT_EQ(store.addColumn("Core 0"), 1);
    store.pushCell("10", 0);
    store.pushCell("5", 1);
    store.rowComplete();
    store.pushCell("200", 0);
    store.pushCell("12345678", 1);
    store.rowComplete();
    const std::string expected = "T\nTimestamp,   Core 0\n       10,        5\n      200, 12345678\n\n";
    EXPECT_EQ(flushed(store), expected);
    // Every flush reads the store from its start.
    EXPECT_EQ(flushed(store, true), "\n" + expected);
}

// The empty-cell text widens no column; a replaced cell still widened its column.
TEST_F(BackingStoreWrapperTest, MissingCellsLateColumnsAndRepeatedPushes) {
    BackingStoreWrapper store("M", "n/a");
    store.addColumn("a");
    store.addColumn("b");
    store.pushCell("1", 0);
    store.rowComplete();
    store.pushCell("first", 1);
    store.pushCell("2", 1);
    store.rowComplete();
    store.addColumn("late");
    store.pushCell("3", 2);
    store.rowComplete();
    takeLog();
    EXPECT_EQ(store.pushCell("x", 7), 1);
    EXPECT_EQ(takeLog(), "WARNING: Trying to set data for a column 7 before adding it to the store.Columns added=3\n");
    store.rowComplete();
    EXPECT_EQ(flushed(store),
              "M\n"
              "a,     b, late\n"
              "1,   n/a,  n/a\n"
              "n/a,     2,  n/a\n"
              "n/a,   n/a,    3\n"
              "n/a,   n/a,  n/a\n"
              "\n");
}

// A cell whose text is a line end is a cell like any other: the row keeps its columns.
TEST_F(BackingStoreWrapperTest, LineEndCellDoesNotEndTheRow) {
    BackingStoreWrapper store("N", "-");
    store.addColumn("a");
    store.addColumn("b");
    store.pushCell("\n", 0);
    store.pushCell("x", 1);
    store.rowComplete();
    EXPECT_EQ(flushed(store), "N\na, b\n\n, x\n\n");
}

// Cell lengths at the edges of the one-byte and the wide record header and of
// the short-copy sizes come back whole, each in a row of its own.
TEST_F(BackingStoreWrapperTest, CellsOfEveryHeaderAndCopySizeComeBackWhole) {
    BackingStoreWrapper store("L", "-");
    store.addColumn("n");
    store.addColumn("text");
    const std::size_t lengths[] = {0, 1, 2, 3, 4, 7, 8, 9, 16, 17, 253, 254, 255, 256, 70000};
    std::string rows;
    for (const std::size_t length : lengths) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
        const std::string number = std::to_string(length);
        store.pushCell(number, 0);
        store.pushCell(text, 1);
        store.rowComplete();
        rows += std::string(5 - number.size(), ' ') + number + ", " + std::string(70000 - length, ' ') + text + "\n";
    }
    const std::string expected = "L\n    n, " + std::string(69996, ' ') + "text\n" + rows + "\n";
    EXPECT_TRUE(flushed(store) == expected);
}

// A row whose writer keeps replacing a cell without ever completing it: the
// cells set before the replacements keep their text, and the row comes out
// once with the last texts.
TEST_F(BackingStoreWrapperTest, ARowReplacedManyTimesKeepsItsOtherCells) {
    BackingStoreWrapper store("R", "-");
    store.addColumn("a");
    store.addColumn("b");
    store.addColumn("c");
    store.pushCell("kept", 0);
    const std::string large(1000, 'x');
    for (int push = 0; push < 500; ++push) {
        store.pushCell(large + std::to_string(push), 1);
    }
    store.pushCell("last", 2);
    store.rowComplete();
    store.pushCell("next", 0);
    store.rowComplete();
    // Column b is as wide as its widest text, 1003 bytes.
    const std::string pad(1002, ' ');
    EXPECT_EQ(flushed(store), "R\n   a, " + pad + "b,    c\nkept, " + large + "499, last\nnext, " + pad + "-,    -\n\n");
}

TEST_F(BackingStoreWrapperTest, TablesLargerThanTheMemoryWindowLoseNoRecord) {
    BackingStoreWrapper store("Big", "n/a");
    store.addColumn("Timestamp");
    store.addColumn("v");
    std::string expected = "Big\nTimestamp, " + std::string(39, ' ') + "v\n";
    const std::string wide(40, 'w');
    for (int row = 0; row < 60000; ++row) {
        const std::string value = row % 7 == 0 ? wide : std::to_string(row);
        store.pushCell(std::to_string(row), 0);
        store.pushCell(value, 1);
        store.rowComplete();
        const std::string number = std::to_string(row);
        expected += std::string(9 - number.size(), ' ') + number + ", " + std::string(40 - value.size(), ' ') + value +
                    "\n";
    }
    const std::string text = flushed(store);
    // Compared by hand: a diff of megabytes would take minutes to print.
    const auto mismatch = std::mismatch(text.begin(), text.end(), expected.begin(), expected.end());
    EXPECT_EQ(text.size(), expected.size() + 1);
    EXPECT_EQ(mismatch.second, expected.end()) << "first difference at byte " << (mismatch.first - text.begin());
    EXPECT_EQ(text.back(), '\n');
}

// Tables share their writer's budget: small tables never spill, however many
// there are; a table that grows past the budget moves its rows to the spill
// stream and still prints every row in order.
TEST_F(BackingStoreWrapperTest, SmallTablesNeverSpillAndALargeOneSpillsPastTheBudget) {
    auto pool = std::make_shared<ColumnStorePool>(2 * ColumnStorePool::c_chunkSize);
    std::vector<std::unique_ptr<BackingStoreWrapper>> small;
    for (int table = 0; table < 50; ++table) {
        small.push_back(std::make_unique<BackingStoreWrapper>("S", "n/a", pool));
        small.back()->addColumn("v");
        small.back()->pushCell(std::to_string(table), 0);
        small.back()->rowComplete();
    }
    EXPECT_EQ(pool->spilledBytes(), 0u);
    EXPECT_EQ(flushed(*small[42]), "S\n v\n42\n\n");

    BackingStoreWrapper large("L", "n/a", pool);
    large.addColumn("v");
    // A row is a 996-byte record and the row end: 1002 bytes, 300 of them, more than the two chunks.
    const std::string cell(996, 'x');
    for (int row = 0; row < 300; ++row) {
        large.pushCell(cell, 0);
        large.rowComplete();
    }
    EXPECT_GT(pool->spilledBytes(), 0u);
    std::string expected = "L\n" + std::string(995, ' ') + "v\n";
    for (int row = 0; row < 300; ++row) {
        expected += cell + "\n";
    }
    // Compared as a whole: a diff of megabytes would take minutes to print.
    EXPECT_TRUE(flushed(large) == expected + "\n");
}

// A one-chunk budget: two tables filled in turn spill in turn, so their rows
// lie interleaved in the one spill stream; a cell larger than a chunk spans
// chunks. Each table reads back only its own rows, in order, and once the
// tables are gone the stream holds nothing.
TEST_F(BackingStoreWrapperTest, TablesOverATinyBudgetShareOneSpillStream) {
    auto pool = std::make_shared<ColumnStorePool>(ColumnStorePool::c_chunkSize);
    auto a = std::make_unique<BackingStoreWrapper>("A", "-", pool);
    auto b = std::make_unique<BackingStoreWrapper>("B", "-", pool);
    a->addColumn("n");
    a->addColumn("text");
    b->addColumn("n");
    // A row of A is 1 + 7 + 1 + 16 + 1 = 26 bytes: 3000 rows pass a 65536-byte chunk.
    // B takes every 100th number and, after 1500, a 70000-byte cell: the widest, so
    // every cell of B is right-aligned to 70000.
    std::string expectedA = "A\n      n, " + std::string(12, ' ') + "text\n";
    std::string expectedB = "B\n" + std::string(69999, ' ') + "n\n";
    for (int row = 0; row < 3000; ++row) {
        char number[8];
        std::snprintf(number, sizeof number, "%07d", row);
        a->pushCell(number, 0);
        a->pushCell(std::string("row ") + number + " of A", 1);
        a->rowComplete();
        expectedA += std::string(number) + ", row " + number + " of A\n";
        if (row % 100 == 0) {
            b->pushCell(number, 0);
            b->rowComplete();
            expectedB += std::string(69993, ' ') + number + "\n";
        }
        if (row == 1500) {
            b->pushCell(std::string(70000, 'w'), 0);
            b->rowComplete();
            expectedB += std::string(70000, 'w') + "\n";
        }
    }
    EXPECT_GT(pool->spilledBytes(), 0u);
    EXPECT_TRUE(flushed(*a) == expectedA + "\n");
    EXPECT_TRUE(flushed(*b) == expectedB + "\n");
    a.reset();
    b.reset();
    EXPECT_EQ(pool->spilledBytes(), 0u);
}

// Counts one more than the one above are stored in a byte; each row still
// prints its own number. A step is a cell: a column, and a text or a count;
// -1 completes the row.
struct Step {
    int column;
    const char* text;
    std::uint64_t count;
};

struct RepeatCase {
    const char* name;
    std::vector<Step> steps;
    const char* expected;
};

class BackingStoreRepeats : public BackingStoreWrapperTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(BackingStoreRepeats, EveryRowPrintsItsOwnCells) {
    BackingStoreWrapper store("T", "n/a");
    store.addColumn("a");
    store.addColumn("b");
    for (const Step& step : GetParam().steps) {
        if (step.column < 0) {
            store.rowComplete();
        } else if (step.text != nullptr) {
            store.pushCell(step.text, static_cast<std::uint16_t>(step.column));
        } else {
            store.pushCount(step.count, static_cast<std::uint16_t>(step.column));
        }
    }
    EXPECT_EQ(flushed(store), GetParam().expected);
    // Each print reads the store afresh.
    EXPECT_EQ(flushed(store), GetParam().expected);
}

const Step c_end{-1, nullptr, 0};
Step text(int column, const char* text) { return {column, text, 0}; }
Step count(int column, std::uint64_t n) { return {column, nullptr, n}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, BackingStoreRepeats,
    ::testing::Values(
        RepeatCase{"CountsCarryAndSkip",
                   {count(0, 8), text(1, "x"), c_end, count(0, 9), text(1, "x"), c_end, count(0, 10), c_end,
                    count(0, 12), c_end, count(0, 99), c_end, count(0, 100), text(1, "y"), c_end},
                   "T\n  a, b\n  8, x\n  9, x\n 10, n/a\n 12, n/a\n 99, n/a\n100, y\n\n"},
        RepeatCase{"AllNinesGrowAndTheLargestCountWraps",
                   {count(0, 999), c_end, count(0, 1000), c_end, count(0, 18446744073709551615u), c_end,
                    count(0, 0), c_end, count(0, 1), c_end},
                   "T\n                   a, b\n                 999, n/a\n                1000, n/a\n"
                   "18446744073709551615, n/a\n                   0, n/a\n                   1, n/a\n\n"},
        // A text that replaces a count, or was never one, is not counted on.
        RepeatCase{"ATextIsNoCount",
                   {count(0, 5), text(0, "x"), c_end, count(0, 6), c_end, text(0, "7"), c_end, count(0, 8), c_end,
                    count(0, 1), count(0, 3), c_end, count(0, 4), c_end, count(0, 5), text(0, "z"), c_end,
                    count(0, 6), c_end},
                   "T\na, b\nx, n/a\n6, n/a\n7, n/a\n8, n/a\n3, n/a\n4, n/a\nz, n/a\n6, n/a\n\n"},
        // The count kept at hand moves to the column counted last.
        RepeatCase{"CountsInTwoColumns",
                   {count(0, 1), c_end, count(0, 2), c_end, count(1, 3), c_end, count(1, 4), c_end, count(0, 3), c_end,
                    count(0, 4), count(1, 5), c_end, count(1, 6), c_end, count(0, 5), c_end},
                   "T\na, b\n1, n/a\n2, n/a\nn/a, 3\nn/a, 4\n3, n/a\n4, 5\nn/a, 6\n5, n/a\n\n"}),
    [](const ::testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

// Counted cells over a one-chunk budget: the counts that refer to the row
// above are read back across the spilled rows and those in memory.
TEST_F(BackingStoreWrapperTest, RowsReferToTheRowAboveAcrossTheSpill) {
    auto pool = std::make_shared<ColumnStorePool>(ColumnStorePool::c_chunkSize);
    BackingStoreWrapper other("O", "-", pool);
    other.addColumn("v");
    BackingStoreWrapper store("C", "-", pool);
    store.addColumn("n");
    store.addColumn("d");
    store.addColumn("v");
    std::string expected = "C\n    n,    d,   v\n";
    for (int row = 1; row <= 30000; ++row) {
        const std::string duration = row % 1000 == 0 ? "0.25" : "0.10";
        const std::string value = std::to_string(row % 777);
        store.pushCount(static_cast<std::uint64_t>(row), 0);
        store.pushCell(duration, 1);
        store.pushCell(value, 2);
        store.rowComplete();
        // Another table takes chunks in between, so the spilled rows are not one run.
        if (row % 5000 == 0) {
            other.pushCell(std::string(40000, 'o'), 0);
            other.rowComplete();
        }
        const std::string number = std::to_string(row);
        expected += std::string(5 - number.size(), ' ') + number + ", " + duration + ", " +
                    std::string(3 - value.size(), ' ') + value + "\n";
    }
    EXPECT_GT(pool->spilledBytes(), 0u);
    EXPECT_TRUE(flushed(store) == expected + "\n");
}

TEST_F(BackingStoreWrapperTest, NoFileAndNoColumns) {
    BackingStoreWrapper store("E", "n/a");
    takeLog();
    EXPECT_EQ(store.flush(nullptr, ",", false), 1);
    EXPECT_EQ(takeLog(), "WARNING: Please provide a valid output file to write\n");
    store.rowComplete();
    EXPECT_EQ(flushed(store), "E\n\n\n\n");
}

}  // namespace
