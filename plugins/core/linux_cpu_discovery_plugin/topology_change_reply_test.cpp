/*
 * Builds driver replies byte by byte and checks what the decoder and the ordering step make of
 * them. reply packs a list of records into a full-size buffer, and summary cuts the result down to
 * pairs of timestamp and type. In the records type 1 is OFFLINE, 2 ONLINE PREPARE and 3 ONLINE.
 */
#include "topology_change_reply.h"

#include <gtest/gtest.h>

namespace {

// The field widths matter, since put takes the number of bytes to write from the type.
struct Record {
    uint64_t timestamp;
    uint32_t type;
    uint16_t processor;
    uint16_t core;
    uint16_t package;
};

template <typename T>
void put(std::vector<uint8_t>& out, size_t at, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// SIZE_MAX stands for the true number of records; another count lets a test claim more records
// than the buffer holds.
std::vector<uint8_t> reply(const std::vector<Record>& records, size_t count = SIZE_MAX) {
    std::vector<uint8_t> out(c_topologyChangeReplySize, 0);
    put<uint16_t>(out, 0, static_cast<uint16_t>(count == SIZE_MAX ? records.size() : count));
    for (size_t i = 0; i < records.size(); ++i) {
        const size_t at = 2 + 18 * i;
        put(out, at, records[i].timestamp);
        put(out, at + 8, records[i].type);
        put(out, at + 12, records[i].processor);
        put(out, at + 14, records[i].core);
        put(out, at + 16, records[i].package);
    }
    return out;
}

std::vector<std::pair<uint64_t, int32_t>> summary(const std::vector<pwr::TopologyChange>& changes) {
    std::vector<std::pair<uint64_t, int32_t>> out;
    for (const auto& c : changes) {
        out.emplace_back(c.tsc, c.type);
    }
    return out;
}

TEST(TopologyChangeReply, OnlineTakesOverTheLatestPrepareOfItsProcessor) {
    // The record at 9 completes the prepare at 5, the one at 7 stands alone, and types 0 and 4 are
    // skipped, so five records leave two changes.
    const auto bytes = reply({{5, 2, 2, 9, 1}, {7, 1, 3, 4, 0}, {9, 3, 2, 9, 1}, {11, 0, 2, 0, 0}, {12, 4, 2, 0, 0}});
    std::vector<pwr::TopologyChange> changes;
    ASSERT_EQ(decodeTopologyChanges(bytes.data(), bytes.size(), 4, changes), 0);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].tsc, 5u);
    EXPECT_EQ(changes[0].type, pwr::TopologyChange::ONLINE);
    EXPECT_EQ(changes[0].typeNameText, "ONLINE");
    EXPECT_EQ(changes[0].logicalProcId, 2);
    EXPECT_EQ(changes[0].coreId, 9);
    EXPECT_EQ(changes[0].pkgId, 1);
    // Core 9 / 4 = 2; the other change has core 4, which gives module 1.
    EXPECT_EQ(changes[0].moduleId, 2);
    EXPECT_EQ(changes[1].typeNameText, "OFFLINE");
    EXPECT_EQ(changes[1].moduleId, 1);

    // The only prepare of processor 2 was used up by the first reply, so this ONLINE finds none,
    // even though the same vector is passed on.
    const auto again = reply({{13, 3, 2, 9, 1}});
    EXPECT_EQ(decodeTopologyChanges(again.data(), again.size(), 4, changes), -1);
    EXPECT_EQ(changes.size(), 2u);
}

TEST(TopologyChangeReply, ModuleIsUnknownWithoutCoresPerModule) {
    const auto bytes = reply({{1, 1, 0, 3, 0}});
    std::vector<pwr::TopologyChange> changes;
    ASSERT_EQ(decodeTopologyChanges(bytes.data(), bytes.size(), 0, changes), 0);
    EXPECT_EQ(changes.at(0).moduleId, -1);
}

TEST(TopologyChangeReply, RecordsBeyondTheReplyAreNotRead) {
    std::vector<Record> records(227, Record{1, 1, 0, 0, 0});
    // The count claims 65535 records, but after 227 of them only 8 bytes are left, too few for
    // another.
    const auto bytes = reply(records, 0xFFFF);
    std::vector<pwr::TopologyChange> changes;
    ASSERT_EQ(decodeTopologyChanges(bytes.data(), bytes.size(), 1, changes), 0);
    EXPECT_EQ(changes.size(), 227u);
}

TEST(TopologyChangeReply, SortingDropsTheSecondOfTwoConsecutiveOnlines) {
    // The ONLINE at 3 takes the prepare at 2, and the one at 4 takes the prepare at 1. Both
    // changes are then ONLINE for processor 0, so after sorting the one at 2 is dropped; the
    // OFFLINE at 0 belongs to processor 1 and stays.
    const auto bytes = reply({{1, 2, 0, 0, 0}, {2, 2, 0, 0, 0}, {3, 3, 0, 0, 0}, {4, 3, 0, 0, 0}, {0, 1, 1, 0, 0}});
    std::vector<pwr::TopologyChange> changes;
    ASSERT_EQ(decodeTopologyChanges(bytes.data(), bytes.size(), 1, changes), 0);
    EXPECT_EQ(summary(changes), (std::vector<std::pair<uint64_t, int32_t>>{{1, 3}, {2, 3}, {0, 1}}));
    orderTopologyChanges(changes, "", {});
    EXPECT_EQ(summary(changes), (std::vector<std::pair<uint64_t, int32_t>>{{0, 1}, {1, 3}}));
}

TEST(TopologyChangeReply, TimestampsOfASynchronisedClockAreConverted) {
    std::vector<pwr::TopologyChange> changes(1);
    changes[0].tsc = 2000;
    changes[0].setType(pwr::TopologyChange::OFFLINE);
    pwr::HXClockSync sync;
    sync.uuidA = "driver-clock";
    sync.freqMHzA = 1000.0f;
    sync.timestampA = 1000;
    sync.uuidB = "reference-clock";
    sync.freqMHzB = 2000.0f;
    sync.timestampB = 5000;
    orderTopologyChanges(changes, "driver-clock", {sync});
    // The expected value comes from convertTimestamp itself, so this shows that the conversion is
    // applied, not that its arithmetic is right. The next check rules out an unchanged timestamp.
    EXPECT_EQ(changes[0].tsc, pwr::convertTimestamp(sync, 2000));
    EXPECT_NE(changes[0].tsc, 2000u);
}

}  // namespace
