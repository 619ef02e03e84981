// The MSR dump feature: value lines per operation for 32- and 64-bit payloads,
// key/value payloads of constant operations, refused payload sizes, metadata
// echoed on standard error, and nothing before the message metadata.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msr_dumper/msr_dumper.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::ReplayHarness;

struct DumpCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> operations;  // name, type
    std::vector<uint8_t> payload;
    int result;
    std::vector<std::string> expected;  // texts that must be logged, in order
};

class DumpLines : public ::testing::TestWithParam<DumpCase> {};

TEST_P(DumpLines, NameEveryValue) {
    const DumpCase& c = GetParam();
    ReplayHarness harness;
    auto& msg = harness.addMessage(0, 1, "DUMP-MSR", {"POLL"}, {});
    for (const auto& [name, type] : c.operations) {
        msg.addOperation(std::make_unique<pwr::OperationMetadata>(name, type, 8));
    }
    MSRDumper plugin;
    for (const pwr::Metadata* record : harness.metadata()) {
        ASSERT_EQ(plugin.processMetadata(harness.system(), record), 0);
    }
    harness.takeLog();
    std::vector<uint8_t> bytes(sizeof(hx_driver_msg) + c.payload.size());
    const hx_driver_msg header{5000, 0, 2, 0, 1, static_cast<uint16_t>(c.payload.size())};
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::copy(c.payload.begin(), c.payload.end(), bytes.begin() + sizeof(header));
    EXPECT_EQ(plugin.process(harness.system(), reinterpret_cast<const hx_driver_msg*>(bytes.data())), c.result);
    const std::string log = harness.takeLog();
    size_t at = 0;
    for (const std::string& text : c.expected) {
        const size_t found = log.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing \"" << text << "\" in:\n" << log;
        at = found + text.size();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpLines,
    ::testing::Values(
        DumpCase{"u64_value", {{"X", "MSR"}}, ReplayHarness::u64s({42}), 0, {"ERROR: X = 42\n"}},
        DumpCase{"largest_u64", {{"X", "MSR"}}, ReplayHarness::u64s({~0ULL}), 0, {"X = 18446744073709551615\n"}},
        DumpCase{"u32_values", {{"A", "MSR"}}, ReplayHarness::u32s({0xFFFFFFFFu}), 0, {"A = 4294967295\n"}},
        // More operations than values: the values stop at the end of the payload.
        DumpCase{"stops_at_the_end_of_the_payload", {{"A", "MSR"}, {"B", "MSR"}}, ReplayHarness::u64s({7}), 0,
                 {"A = 7\n"}},
        DumpCase{"refused_size", {{"X", "MSR"}}, ReplayHarness::u64s({1, 2}), -1,
                 {"ERROR: DUMP-MSR: Can't handle payload of size 16\n."}},
        // A constant operation reads the rest of the payload as key/value pairs:
        // one pair of empty texts fills 8 bytes; no pair at all is refused.
        DumpCase{"constant_pair", {{"C", "CONSTANT"}}, {1, 0, 1, 0, 0, 1, 0, 0}, 0, {"ERROR:  ==> \n"}},
        DumpCase{"constant_without_pairs", {{"C", "CONSTANT"}}, {0, 0, 0, 0, 0, 0, 0, 0}, -1,
                 {"WARNING: hx_key_value_payload contains no key-value pairs...Ignoring!\n",
                  "WARNING: couldn't parse key-value payload in MSR dumper!"}},
        // The value before it leaves the constant operation no byte: its decoder says so first.
        DumpCase{"constant_after_the_last_value", {{"A", "MSR"}, {"C", "CONSTANT"}}, ReplayHarness::u64s({7}), -1,
                 {"WARNING: hx_key_value_payload is smaller than its header...Ignoring!\n",
                  "WARNING: couldn't parse key-value payload in MSR dumper!"}}),
    [](const ::testing::TestParamInfo<DumpCase>& info) { return std::string(info.param.name); });

TEST(MSRDumper, NothingBeforeMessageMetadataAndNoReports) {
    ReplayHarness harness;
    MSRDumper plugin;
    const std::vector<uint8_t> payload = ReplayHarness::u64s({42});
    std::vector<uint8_t> record(sizeof(hx_driver_msg) + payload.size());
    const hx_driver_msg header{5000, 0, 2, 0, 1, 8};
    std::memcpy(record.data(), &header, sizeof(header));
    std::copy(payload.begin(), payload.end(), record.begin() + sizeof(header));
    harness.takeLog();
    EXPECT_EQ(plugin.process(harness.system(), reinterpret_cast<const hx_driver_msg*>(record.data())), 0);
    EXPECT_EQ(harness.takeLog().find(" = "), std::string::npos);
    EXPECT_EQ(plugin.process(harness.system(), nullptr), 0);
    EXPECT_EQ(plugin.processMetadata(harness.system(), nullptr), -1);
    // No reports is no failure (the continuous road keeps the other plug-ins' records).
    EXPECT_EQ(plugin.initReports(nullptr, harness.system()), 0);
    EXPECT_EQ(plugin.finalizeReports(), 0);
}

TEST(MSRDumper, MetricMetadataIsEchoedOnStandardError) {
    ReplayHarness harness;
    auto& record = harness.addMetricRecord(0, {{"KEY", "VALUE"}, {"A", "B"}});
    MSRDumper plugin;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(plugin.processMetadata(harness.system(), &record), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[KEY] ==> VALUE\n[A] ==> B\n");
}

TEST(MSRDumper, DumpLinesAreHiddenAtDebugLevelZero) {
    ReplayHarness harness;
    harness.addMessage(0, 1, "DUMP-MSR", {"POLL"}, {"X"});
    MSRDumper plugin;
    plugin.processMetadata(harness.system(), harness.metadata().front());
    harness.environment().debugLevel = 0;
    harness.takeLog();
    const std::vector<uint8_t> payload = ReplayHarness::u64s({42});
    std::vector<uint8_t> record(sizeof(hx_driver_msg) + payload.size());
    const hx_driver_msg header{5000, 0, 2, 0, 1, 8};
    std::memcpy(record.data(), &header, sizeof(header));
    std::copy(payload.begin(), payload.end(), record.begin() + sizeof(header));
    EXPECT_EQ(plugin.process(harness.system(), reinterpret_cast<const hx_driver_msg*>(record.data())), 0);
    EXPECT_EQ(harness.takeLog().find("X = 42"), std::string::npos);
}

}  // namespace
