/*
 * Checks the series model from sample to stored point, then the text and number routines the JSON
 * writers rely on. The series tests add samples and read them back through points() and
 * getStates(), before and after a renumbering; the long one runs with and without an arena, so
 * both ways of getting chunks are covered. The tree tests cover prefix lookup and very long words.
 * The remaining tests compare sortStates, isNumeric, ticksToMicros, formatDouble and related
 * helpers with fixed expected results, and for doubles also with RapidJSON's own output.
 */
#include "jsonwriter_plugin/json_series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "data/data.h"
#include "jsonwriter_plugin/json_routines.h"

namespace {

using Entries = std::vector<Value::Entry>;

// Has no units and no arena, so each chunk is the series' own allocation.
Series makeSeries(bool hasStates = true) {
    return Series("Cat", {}, "key", "name", pwr::Metric::SampledResidency, hasStates);
}

TEST(JsonSeries, StatesAreNumberedInOrderOfFirstUse) {
    Series series = makeSeries();
    EXPECT_TRUE(series.getStates().empty());
    EXPECT_TRUE(series.getData().empty());
    // C6 is seen first and gets id 0, C0 gets id 1. The second C6 value reuses id 0 and is kept as
    // a third entry of the same point, not merged with the first.
    series.addData(10, 20, "C6", 2.5);
    series.appendData("C0", 7.0);
    series.appendData("C6", 1.0);
    EXPECT_EQ(series.getStates(), (std::vector<std::string>{"C6", "C0"}));
    ASSERT_EQ(series.points().size(), 1u);
    EXPECT_EQ(series.points()[0].getValue().getValues(), (Entries{{0, 2.5}, {1, 7.0}, {0, 1.0}}));
    // Both bounds of the range are stored under the id of C1, which is 2 as the third state seen.
    series.addData(20, 30, "C1", 1.0, 4.0);
    EXPECT_EQ(series.points()[1].getValue().getValues(), (Entries{{2, 1.0}, {2, 4.0}}));
    EXPECT_EQ(series.points()[1].getStartTimestamp(), 20u);
    EXPECT_EQ(series.points()[1].getEndTimestamp(), 30u);
    EXPECT_EQ(series.getStateId("C0"), 1u);
    EXPECT_EQ(series.getStates().size(), 3u);
}

TEST(JsonSeries, UpdateStatesRenumbersPointsAndNames) {
    Series series = makeSeries();
    series.addData(0, 1, "C6", 2.5);
    series.appendData("C0", 7.0);
    // C1 is not a state of this series. It still appears in getStates() afterwards, because the
    // given map replaces the series' own.
    std::unordered_map<std::string, unsigned int> ids{{"C0", 0}, {"C1", 1}, {"C6", 2}};
    series.updateStates(ids);
    EXPECT_EQ(series.points()[0].getValue().getValues(), (Entries{{2, 2.5}, {0, 7.0}}));
    EXPECT_EQ(series.getStates(), (std::vector<std::string>{"C0", "C1", "C6"}));
}

// 70000 points fill the doubling chunks (65472 points up to 1 MiB) and start a
// 2 MiB one: walking, indexing and renumbering reach every point in order,
// across the chunk ends.
// With an arena the chunks past 64 KiB are its chunks instead.
class LongSeries : public ::testing::TestWithParam<bool> {};

TEST_P(LongSeries, KeepsEveryPointInOrder) {
    // Declared before the series so that it is destroyed after it: the series' destructor still
    // has to reach the points in the arena's chunks.
    hxwriters::ChunkArena arena(hxwriters::c_largePageSize);
    Series series("Cat", {}, "key", "name", pwr::Metric::SampledResidency, true, GetParam() ? &arena : nullptr);
    constexpr unsigned long c_points = 70000;
    for (unsigned long i = 0; i < c_points; ++i) {
        series.addData(i, i + 1, i % 2 == 0 ? "even" : "odd", static_cast<double>(i));
    }
    // Sample 0 makes "even" id 0 and "odd" id 1, so this map swaps the two ids and a point missed
    // by the renumbering shows up at once.
    std::unordered_map<std::string, unsigned int> ids{{"odd", 0}, {"even", 1}};
    series.updateStates(ids);
    ASSERT_EQ(series.points().size(), c_points);
    unsigned long expected = 0;
    for (const Point& point : series.points()) {
        ASSERT_EQ(point.getStartTimestamp(), expected);
        ASSERT_EQ(point.getValue()[0].first, expected % 2 == 0 ? 1u : 0u) << expected;
        ASSERT_EQ(point.getValue()[0].second, static_cast<double>(expected));
        ++expected;
    }
    EXPECT_EQ(expected, c_points);
    // Indexes on both sides of chunk ends: 63 and 64 around the first chunk, 65471 and 65472
    // around the end of the ten doubling chunks used without an arena, since 64 * 1023 = 65472.
    for (const unsigned long i : {0ul, 63ul, 64ul, 65471ul, 65472ul, c_points - 1}) {
        EXPECT_EQ(series.points()[i].getEndTimestamp(), i + 1);
    }
}
INSTANTIATE_TEST_SUITE_P(WithAndWithoutArena, LongSeries, ::testing::Bool());

// An arena hands its chunks out again after a reset, and keeps only the slabs within its limit.
TEST(JsonSeries, ArenaChunksAreReusedAfterAReset) {
    hxwriters::ChunkArena arena(hxwriters::c_largePageSize);
    const std::size_t perSlab = hxwriters::c_largePageSize / hxwriters::ChunkArena::c_chunkSize;
    std::vector<char*> first;
    // Takes two slabs' worth of chunks, twice what the arena's limit lets it keep over a reset.
    for (std::size_t i = 0; i < 2 * perSlab; ++i) {
        first.push_back(arena.take());
    }
    EXPECT_EQ(first[1] - first[0], static_cast<std::ptrdiff_t>(hxwriters::ChunkArena::c_chunkSize));
    arena.reset();
    // Only the first slab's chunks are compared, in the order they were first handed out; the
    // second slab is beyond the limit.
    for (std::size_t i = 0; i < perSlab; ++i) {
        EXPECT_EQ(arena.take(), first[i]);
    }
}

TEST(JsonTrie, WordsByPrefix) {
    Trie tree;
    // C10 comes before C1, so C1 must mark a node in the middle of an existing path as a word. The
    // repeated C1 and the empty word must leave no trace in the results.
    for (const char* word : {"C10", "C1", "C0", "C1", ""}) {
        tree.addWord(word);
    }
    const auto words = [&](const std::string& prefix) {
        std::set<std::string> found;
        tree.getWordsStartingWith(prefix, found, "");
        return found;
    };
    EXPECT_EQ(words("C"), (std::set<std::string>{"C0", "C1", "C10"}));
    EXPECT_EQ(words("C1"), (std::set<std::string>{"C1", "C10"}));
    EXPECT_EQ(words(""), (std::set<std::string>{"C0", "C1", "C10"}));
    EXPECT_TRUE(words("X").empty());
    // The walk runs out of nodes after C10, so a prefix longer than the stored words finds
    // nothing.
    EXPECT_TRUE(words("C100").empty());
}

// A state name is outside input of any length: adding, finding and dropping a
// word takes no call-stack level per character.
TEST(JsonTrie, LongWordNeedsNoDeepStack) {
    const std::string longWord(200000, 'c');
    auto tree = std::make_unique<Trie>();
    tree->addWord(longWord);
    // Shares all 200000 nodes of the first word and adds one, so the walk has to report a word at
    // an inner node and go on below it.
    tree->addWord(longWord + "d");
    tree->addWord("b");
    std::set<std::string> found;
    tree->getWordsStartingWith("cc", found, "");
    EXPECT_EQ(found, (std::set<std::string>{longWord, longWord + "d"}));
    found.clear();
    tree->getWordsStartingWith(longWord + "d", found, "");
    EXPECT_EQ(found, (std::set<std::string>{longWord + "d"}));
    // Destroys the chain of 200001 nodes inside the test body, which exercises the destructor's
    // own stack.
    tree.reset();
}

struct SortCase {
    std::vector<std::string> in;
    std::vector<std::string> out;
};

class SortStatesTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortStatesTest, Orders) {
    std::vector<std::string> states = GetParam().in;
    jsonwriter::sortStates(states);
    EXPECT_EQ(states, GetParam().out);
}

// Numbers behind a shared prefix are expected to compare as numbers: C0, C1, C6, C10, where plain
// text order would put C10 before C6.
INSTANTIATE_TEST_SUITE_P(
    Cases, SortStatesTest,
    ::testing::Values(SortCase{{}, {}}, SortCase{{"C10", "C0", "C6", "C1"}, {"C0", "C1", "C6", "C10"}},
                      SortCase{{"C2", "C0", "C1"}, {"C0", "C1", "C2"}}, SortCase{{"Idle", "Active"}, {"Idle", "Active"}},
                      SortCase{{"3", "Idle", "-1"}, {"-1", "3", "Idle"}},
                      SortCase{{"10", "2", "Idle", "Active"}, {"2", "10", "Active", "Idle"}},
                      SortCase{{"Package C6", "Package C2"}, {"Package C2", "Package C6"}},
                      // Rests that are not numbers go after the numbered ones, in their order.
                      SortCase{{"Cx", "C6", "Cb", "C1", "Ca"}, {"C1", "C6", "Cx", "Cb", "Ca"}},
                      // Numbers beyond 64 bits saturate rather than wrap.
                      SortCase{{"99999999999999999999", "1"}, {"1", "99999999999999999999"}}));

// A sort with an ordering that is not strict and weak may read out of bounds
// or crash on large inputs; the result must be a permutation ordered as stated.
TEST(SortStates, LargeMixedListsStayConsistent) {
    std::vector<std::string> states;
    for (int i = 0; i < 200; ++i) {
        states.push_back("P" + std::to_string(i));
        // The letter after P makes the rest non-numeric: i = 27 gives "Pb27". As i is part of each
        // name, all 400 names differ.
        states.push_back("P" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i));
    }
    // The fixed seed repeats the same order on each run with a given standard library, so a
    // failure can be reproduced.
    std::shuffle(states.begin(), states.end(), std::mt19937(7));
    std::vector<std::string> sorted = states;
    jsonwriter::sortStates(sorted);
    ASSERT_EQ(sorted.size(), states.size());
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(sorted[i], "P" + std::to_string(i));
    }
    std::vector<std::string> rest(states.begin(), states.end());
    const auto numbered = [](const std::string& s) { return jsonwriter::isNumeric(s.substr(1)); };
    // remove_if keeps the order of what remains, so rest holds the names without a number as
    // shuffled. Comparing it with the tail of the sorted list checks that their order was
    // preserved.
    rest.erase(std::remove_if(rest.begin(), rest.end(), numbered), rest.end());
    EXPECT_EQ(std::vector<std::string>(sorted.begin() + 200, sorted.end()), rest);
}

TEST(JsonRoutines, NumericTextsTypeNamesAndValueTexts) {
    // Leading space and a sign are accepted, trailing space is not, and the empty text counts as
    // numeric.
    for (const char* yes : {"", "12", " 12", "-3", "+4"}) {
        EXPECT_TRUE(jsonwriter::isNumeric(yes)) << yes;
    }
    for (const char* no : {"12 ", "0x1", "1.5", "C6"}) {
        EXPECT_FALSE(jsonwriter::isNumeric(no)) << no;
    }
    EXPECT_EQ(jsonwriter::getTypeString(static_cast<pwr::Metric::MetricType>(5)), "UNKNOWN");
    EXPECT_EQ(jsonwriter::getTypeString(pwr::Metric::TracedValueTransition), "TRACED_VALUE_TRANSITION");
    struct Case {
        pwr::Data value;
        const char* text;
    };
    const Case cases[] = {{pwr::Data(-5L), "-5"}, {pwr::Data(1UL, 3UL), "1 - 3"}, {pwr::Data(0.5), "0.5"}};
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(jsonwriter::getStringFromData(&c.value, &text), 0);
        EXPECT_EQ(text, c.text);
    }
    std::string kept = "kept";
    const pwr::Data handle{pwr::DataType::HANDLE};
    // A value with no text form returns 1 and must leave the caller's string as it was.
    EXPECT_EQ(jsonwriter::getStringFromData(&handle, &kept), 1);
    EXPECT_EQ(kept, "kept");
}

TEST(JsonRoutines, TimesInWholeMicroseconds) {
    // Fractions are cut, not rounded: 1999 ticks at 1000 MHz are 1.999 microseconds and give 1. A
    // clock of 0 gives 0.
    EXPECT_EQ(jsonwriter::ticksToMicros(1999, 1000.0f), 1u);
    EXPECT_EQ(jsonwriter::ticksToMicros(2400000, 2400.0f), 1000u);
    EXPECT_EQ(jsonwriter::ticksToMicros(5, 0.0f), 0u);
    // One hour at 2.4 GHz keeps microsecond resolution.
    EXPECT_EQ(jsonwriter::ticksToMicros(8640000000001ULL * 1, 2400.0f), 3600000000u);
    // One microsecond more than an hour. A float near 3.6e9 can only step by 256, so this fails if
    // the result passes through single precision.
    EXPECT_EQ(jsonwriter::ticksToMicros(8640000002400ULL, 2400.0f), 3600000001u);
}

}  // namespace

namespace {

// The layout of doubles in the documents, checked against the layout of
// RapidJSON's own writer where its digits are the shortest ones.
TEST(JsonRoutines, DoublesAreLaidOutAsTheJsonWriterDoes) {
    struct Case {
        double value;
        const char* text;
    };
    // The pairs 0.000001 and 1e-7, and 1e20 and 1e21, sit on either side of the switch between
    // plain and exponent notation.
    const Case cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1500.5, "1500.5"},
        {2000000.0, "2000000.0"},
        {0.000001, "0.000001"},
        {0.0000001, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {-123.25, "-123.25"},
        {1e21, "1e21"}, {1e20, "100000000000000000000.0"},
        {1e22, "1e22"},
        {1.25e30, "1.25e30"},
        {static_cast<double>(2.1f), "2.0999999046325684"},
        {0.1, "0.1"},
        {123456789012345680000.0, "123456789012345680000.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jsonwriter::formatDouble(c.value), c.text) << c.text;
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        writer.Double(c.value);
        // RapidJSON's digits are not compared for this value, as they are not the shortest there;
        // formatDouble is still checked above.
        if (c.value != static_cast<double>(2.1f)) {
            EXPECT_STREQ(buffer.GetString(), c.text);
        }
    }
}

}  // namespace
