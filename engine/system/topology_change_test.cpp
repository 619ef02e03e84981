/*
 * Pins down the stored bytes of a topology change, the text that goes with its type, the messages
 * for records cut short and the printed form. The tests write a record to memory and read it back
 * from there, whole or as a prefix.
 */
#include "system/topology_change.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/test_loggers.h"
#include "system/record_test_util.h"

namespace {

using pwr::Serializer;
using pwr::TopologyChange;

// Gives the fields different values where possible, so that swapped fields show up in the bytes.
TopologyChange example() {
    TopologyChange c;
    c.tsc = 500;
    c.setType(TopologyChange::ONLINE);
    c.logicalProcId = 5;
    c.coreId = 2;
    c.pkgId = 0;
    c.moduleId = 1;
    return c;
}

TEST(TopologyChange, WritesTheDocumentedBytesAndReadsThemBack) {
    const auto data = hxtest::written([](Serializer& s) { example().serialize(s); });
    // Little-endian: 500 is 0x1F4 and starts with F4 01.
    EXPECT_EQ(data, hxtest::bytes({0xF4, 0x01, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 5, 0, 2, 0, 0, 0, 1, 0, 0, 0}));
    Serializer in(data);
    TopologyChange back;
    ASSERT_EQ(back.deserialize(in), 0);
    EXPECT_EQ(back, example());
    EXPECT_EQ(back.typeNameText, "ONLINE");
}

TEST(TopologyChange, TypeNameFollowsTheType) {
    for (auto [type, name] : std::vector<std::pair<int, std::string>>{
             {0, "NOP"}, {1, "OFFLINE"}, {2, "ONLINE PREPARE"}, {3, "ONLINE"}, {7, "NOP"}, {-1, "NOP"}}) {
        TopologyChange c;
        c.setType(type);
        const auto data = hxtest::written([&](Serializer& s) { c.serialize(s); });
        Serializer in(data);
        TopologyChange back;
        ASSERT_EQ(back.deserialize(in), 0);
        EXPECT_EQ(back.type, type);
        EXPECT_EQ(back.typeNameText, name) << type;
    }
}

TEST(TopologyChange, TruncatedRecordsNameTheMissingField) {
    const auto full = hxtest::written([](Serializer& s) { example().serialize(s); });
    // The fields end at bytes 8, 12, 14, 16, 18 and 22. Lengths 7 and 21 stop one byte short of a
    // field, the others exactly at the start of one.
    const std::vector<std::pair<size_t, std::string>> cases = {
        {0, "timestamp"}, {7, "timestamp"}, {8, "type"},   {12, "cpu id"},
        {14, "core id"},  {16, "pkg id"},   {18, "module id"}, {21, "module id"}};
    for (const auto& [length, field] : cases) {
        hxtest::ScopedEnvironment env;
        Serializer in(hxtest::prefix(full, length));
        TopologyChange back;
        // A marker that shows whether the reader has replaced the text.
        back.typeNameText = "before";
        EXPECT_EQ(back.deserialize(in), -1);
        const std::string expected = "WARNING: couldn't extract " + field + " for topology change!\n" +
                                     "WARNING: error extracting topology changes!\n";
        EXPECT_EQ(env.output.all(), expected) << length;
        // From 12 bytes on the type is complete, so number and text are set although the record
        // fails later.
        if (length >= 12) {
            EXPECT_EQ(back.typeNameText, "ONLINE");
        } else {
            EXPECT_EQ(back.typeNameText, "before");
        }
    }
}

TEST(TopologyChange, DumpsSevenLines) {
    std::ostringstream out;
    out << TopologyChange();
    EXPECT_EQ(out.str(),
              "Top Change:\n\ttsc = 0\n\ttype = NOP\n\tlogicalProcID = 0\n\tcoreID = 0\n\tmoduleID = -1\n\tpkgID = 0\n");
}

}  // namespace
