// DDR bandwidth plug-in: counter names from configuration keys, the read
// message and stored metadata of a configuration, bytes per interval (wrap
// versus a step backwards, scale factors, descriptor names), the split between
// request and access-type metrics, resets, payload checks and the raw dump.
#include <gtest/gtest.h>

#include <cstdlib>

#include "big_core_bw/big_core_bw.h"
#include "messages/metric.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "system/keyvalue_metadata.h"
#include "testing/replay_harness.h"

namespace {

using hxtest::ReplayHarness;

// Stops short of the number in the notice, so a search finds it whatever the count of backward
// steps.
const char* const c_backwardsNotice = "DDR Bandwidth counters appear to have unexpectedly counted backwards";

// Returns what follows "point <metric> @" in each matching line, that is the time stamp and the
// values, in the order written. The " @" closes the metric name, so a longer title that starts
// alike does not match.
std::vector<std::string> points(const hxtest::TableDumpWriter& writer, const std::string& metric) {
    std::vector<std::string> out;
    const std::string prefix = "point " + metric + " @";
    for (const std::string& line : writer.lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
}

// Moves on by one character after a match, so overlapping matches would count separately; the
// notices searched for here cannot overlap themselves.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct NameCase {
    const char* key;
    const char* name;
};

class CounterNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(CounterNames, AreTheTextAfterThePrefix) {
    EXPECT_EQ(BigCoreBW::Impl::extractCounterName_i(GetParam().key), GetParam().name);
}

// The third key has _VALUE ahead of its prefix, which must not end the name. The second and fifth
// have no _VALUE, so the name runs to the end of the key. The last has none of the prefixes and
// gives an empty name.
INSTANTIATE_TEST_SUITE_P(
    Keys, CounterNames,
    ::testing::Values(NameCase{"DDR-BW_MMIO-ACTUAL-READS-ACTUAL_VALUE", "READS-ACTUAL"},
                      NameCase{"DDR-BW_MMIO-ACTUAL-READS-ACTUAL", "READS-ACTUAL"},
                      NameCase{"X_VALUE_MMIO-ACTUAL-WRITES-ACTUAL", "WRITES-ACTUAL"},
                      NameCase{"DDR-BW_MMIO-REQUEST-GT-REQUESTS_VALUE", "GT-REQUESTS"},
                      NameCase{"DDR-BW_SCALE-FACTOR-READS-ACTUAL", "READS-ACTUAL"},
                      NameCase{"DDR-BW_MMIO-BASEADDR", ""}));

// The masked base is 0xFED12300, so offsets 0x50 and 0x58 give the two addresses expected below.
// The scale factor stands between the counters to show that it adds no read, and METRIC-ENABLED
// matches no branch and must stay out of the record.
TEST(BigCoreBWConfiguration, ReadsEveryCounterAtTheMaskedBasePlusItsOffset) {
    ReplayHarness harness;
    BigCoreBW plugin;
    plugin.setId(7);
    std::vector<pwr::InputMsg*> msgs;
    std::vector<pwr::Metadata*> metadata;
    ASSERT_EQ(plugin.initializeCollection(msgs, metadata,
                                          {{"DDR-BW_MMIO-BASEADDR", "0xFED1234F"},
                                           {"DDR-BW_BASEADDR-MASK", "0xFFFFFF00"},
                                           {"DDR-BW_MMIO-REQUEST-GT-REQUESTS_VALUE", "0x50"},
                                           {"DDR-BW_SCALE-FACTOR-READS-ACTUAL", "32"},
                                           {"DDR-BW_MMIO-ACTUAL-READS-ACTUAL_VALUE", "0x58"},
                                           {"METRIC-ENABLED", "TRUE"}},
                                          harness.system(), {"ddr-bw", ""}),
              0);
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(metadata.size(), 1u);
    // The plug-in hands over raw pointers that the caller must delete. The size checks come first,
    // so that indexing the vectors is valid.
    std::unique_ptr<pwr::InputMsg> message(msgs[0]);
    std::unique_ptr<pwr::Metadata> record(metadata[0]);
    EXPECT_EQ(message->getName(), "DDRBW-COUNTS");
    EXPECT_EQ(message->getPluginId(), 7);
    EXPECT_EQ(message->getMetricId(), 1);
    EXPECT_EQ(message->getMsgId(), 0);
    EXPECT_EQ(message->getCPU(), "ANY");
    for (const char* trigger : {"BEGIN", "END", "POLL"}) {
        EXPECT_TRUE(message->getTrigger().triggerNames.count(trigger) == 1) << trigger;
    }
    ASSERT_EQ(message->getOperations().size(), 2u);
    const auto* first = dynamic_cast<const MMIOOperation*>(message->getOperations()[0]);
    const auto* second = dynamic_cast<const MMIOOperation*>(message->getOperations()[1]);
    ASSERT_TRUE(first != nullptr && second != nullptr);
    EXPECT_EQ(first->getAddress(), 0xFED12350u);
    EXPECT_EQ(second->getAddress(), 0xFED12358u);
    EXPECT_EQ(first->getSize(), 4u);
    const auto* values = dynamic_cast<const pwr::MetricMetadata*>(record.get());
    ASSERT_NE(values, nullptr);
    // Counters appear under their bare names with the offset text unchanged, while the scale
    // factor keeps its full key. The two totals come last because they are known only after the
    // pass over the configuration; the request total counts GT-REQUESTS alone.
    const MetricPlugin::KeyValues expected = {{"GT-REQUESTS", "0x50"},
                                              {"DDR-BW_SCALE-FACTOR-READS-ACTUAL", "32"},
                                              {"READS-ACTUAL", "0x58"},
                                              {"PW_MEM_BW_REQUESTS", "1"},
                                              {"PW_MEM_BW_COUNTERS", "2"}};
    EXPECT_EQ(values->getValues(), expected);
}

// A base address alone is no counter. The call still returns 0, so the empty vectors and the
// warning are what tell this case from a working configuration.
TEST(BigCoreBWConfiguration, WithoutCountersBuildsNothing) {
    ReplayHarness harness;
    BigCoreBW plugin;
    std::vector<pwr::InputMsg*> msgs;
    std::vector<pwr::Metadata*> metadata;
    EXPECT_EQ(plugin.initializeCollection(msgs, metadata, {{"DDR-BW_MMIO-BASEADDR", "0x1000"}}, harness.system(),
                                          {"ddr-bw", ""}),
              0);
    EXPECT_TRUE(msgs.empty());
    EXPECT_TRUE(metadata.empty());
    EXPECT_NE(harness.takeLog().find("does not have any entries for configuring the ddr-bw"), std::string::npos);
}

// A counter key that names no counter is kept like any other: its register is read, and
// the reports cannot describe it, so their set-up fails; the records, whose counters
// then outnumber the counters described, are refused.
TEST(BigCoreBWConfiguration, ACounterKeyWithoutANameIsKeptAndItsReportsFail) {
    ReplayHarness harness;
    BigCoreBW plugin;
    plugin.setId(harness.pluginId());
    std::vector<pwr::InputMsg*> msgs;
    std::vector<pwr::Metadata*> metadata;
    // In the second key _VALUE follows the prefix directly, so the extracted name is empty, yet
    // the key still matches as an actual counter and gets its own read.
    ASSERT_EQ(plugin.initializeCollection(msgs, metadata,
                                          {{"DDR-BW_MMIO-ACTUAL-READS-ACTUAL", "0x20"}, {"DDR-BW_MMIO-ACTUAL-_VALUE", "0x10"}},
                                          harness.system(), {"ddr-bw", ""}),
              0);
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(metadata.size(), 1u);
    std::unique_ptr<pwr::InputMsg> message(msgs[0]);
    EXPECT_EQ(message->getOperations().size(), 2u);
    pwr::Metadata& record = harness.addMetadata(std::unique_ptr<pwr::Metadata>(metadata[0]));
    EXPECT_EQ(dynamic_cast<const pwr::MetricMetadata&>(record).getValues(),
              (MetricPlugin::KeyValues{{"READS-ACTUAL", "0x20"},
                                       {"", "0x10"},
                                       {"PW_MEM_BW_REQUESTS", "0"},
                                       {"PW_MEM_BW_COUNTERS", "2"}}));
    EXPECT_EQ(harness.takeLog(), "");

    EXPECT_EQ(plugin.processMetadata(harness.system(), &record), 0);
    // The element for READS-ACTUAL is created before the empty name makes the set-up return 1,
    // leaving two counters but one element.
    EXPECT_EQ(plugin.initReports(nullptr, harness.system()), 1);
    EXPECT_EQ(count(harness.takeLog(), "WARNING: big_core_bw metric plugin could not find any counter description\n"),
              1u);
    // A driver message is a header followed by its payload, so the buffer holds both. The 8
    // payload bytes are two words, which match the two counters; the refusal therefore comes from
    // the element count.
    std::vector<uint8_t> bytes(sizeof(hx_driver_msg) + 8, 0);
    auto* msg = reinterpret_cast<hx_driver_msg*>(bytes.data());
    msg->metricId = 1;
    msg->payloadLength = 8;
    // The second sample would report if the first had been accepted as a reference. Both are
    // refused, with one warning each.
    for (const uint64_t tsc : {2000u, 3000u}) {
        msg->tsc = tsc;
        EXPECT_EQ(plugin.process(harness.system(), msg), 1);
    }
    EXPECT_EQ(count(harness.takeLog(), "WARNING: Mismatch between m_bwElems size and number of Counters in payload.\n"),
              2u);
}

struct IntervalCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> scale;  // scale-factor pairs of the metadata
    // The two raw readings of the counter, sampled at 2000 and 3000.
    uint32_t first;
    uint32_t second;
    std::string expected;  // the access-type point of the second sample
    bool backwards;
};

class DdrIntervals : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(DdrIntervals, ReportBytesSinceThePreviousSample) {
    const IntervalCase& c = GetParam();
    // The notice flags belong to the process, so without this a case run earlier could already
    // have used up the notice that the backwards case expects.
    BigCoreBW::Impl::rearmBackwardNotice();
    ReplayHarness harness;
    auto values = c.scale;
    // The counter goes in ahead of its scale factor; the factor is looked up by name when reports
    // are set up, so it may come later in the record.
    values.insert(values.begin(), {"READS-ACTUAL", "0x58"});
    values.push_back({"PW_MEM_BW_REQUESTS", "0"});
    harness.addMetricRecord(1, values);
    harness.addRecord(2000, 0, 1, 0, ReplayHarness::u32s({c.first}));
    harness.addRecord(3000, 0, 1, 0, ReplayHarness::u32s({c.second}));
    BigCoreBW plugin;
    harness.runDirect(plugin);
    // One point only: the sample at 2000 has nothing before it and merely becomes the reference.
    // With no reset the plug-in passes a duration of 0, and the 2000 in parentheses is what the
    // metric measured by itself.
    EXPECT_EQ(points(harness.writer(), "DDR Bandwidth by Access Type"), std::vector<std::string>{"3000: " + c.expected});
    EXPECT_EQ(harness.takeLog().find(c_backwardsNotice) != std::string::npos, c.backwards);
    EXPECT_EQ(count(harness.writer().dump(), c_backwardsNotice), c.backwards ? 1u : 0u);
}

// Worked through: plain is 200 counts of 64 bytes, 12800. The wrap goes 256 counts up to 2^32 and
// 256 beyond, 512 in all, 32768 bytes. With a factor of 32 the same 200 counts give 6400, and the
// descriptor changes to Read32 along with it.
INSTANTIATE_TEST_SUITE_P(
    Examples, DdrIntervals,
    ::testing::Values(
        IntervalCase{"plain", {}, 100, 300, "DDR/Read64=12800(2000)", false},
        IntervalCase{"wrap", {}, 4294967040u, 256, "DDR/Read64=32768(2000)", false},
        IntervalCase{"scale_32", {{"DDR-BW_SCALE-FACTOR-READS-ACTUAL", "32"}}, 100, 300, "DDR/Read32=6400(2000)", false},
        // A step backwards is a restart of the counter, not 2^32 - 100 counts.
        IntervalCase{"backwards", {}, 1000, 900, "DDR/Read64=0(2000)", true}),
    [](const ::testing::TestParamInfo<IntervalCase>& info) { return std::string(info.param.name); });

// With a request total of 1, word 0 goes to the request metric and words 1 and 2 to the
// access-type metric. The deltas 1, 2 and 3 at the default 64 bytes give 64, 128 and 192.
// GT-REQUESTS keeps its name, whereas the actual counters are renamed after their scale.
TEST(BigCoreBW, SplitsRequestAndAccessTypeCountersByPosition) {
    ReplayHarness harness;
    harness.addMetricRecord(1, {{"GT-REQUESTS", "0x50"},
                                {"READS-ACTUAL", "0x58"},
                                {"WRITES-ACTUAL", "0x60"},
                                {"PW_MEM_BW_REQUESTS", "1"},
                                {"PW_MEM_BW_COUNTERS", "3"}});
    harness.addRecord(2000, 0, 1, 0, ReplayHarness::u32s({10, 20, 30}));
    harness.addRecord(3000, 0, 1, 0, ReplayHarness::u32s({11, 22, 33}));
    BigCoreBW plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer(), "DDR Bandwidth Requests by Component"),
              std::vector<std::string>{"3000: DDR/GT-REQUESTS=64(2000)"});
    EXPECT_EQ(points(harness.writer(), "DDR Bandwidth by Access Type"),
              std::vector<std::string>{"3000: DDR/Read64=128(2000) DDR/Write64=192(2000)"});
    const pwr::Metric* requests = plugin.requestsMetric();
    ASSERT_NE(requests, nullptr);
    EXPECT_EQ(requests->getMetricContainerTag(), "BIGCORE-DDR-BW-REQUESTS-DELTA");
    EXPECT_EQ(requests->getFeatureSwitchTag(), "DDR-BW");
    ASSERT_NE(requests->getPreMetricTextInfo(), nullptr);
    EXPECT_EQ(plugin.accessTypeMetric()->getLegacyMetricType(), 12);
}

// The request total stays 0, so no index lies below it, and even a counter named GT-REQUESTS lands
// in the access-type metric. The request metric remains empty and finalizeReports skips it.
TEST(BigCoreBW, WithoutARequestCountEveryCounterIsAnAccessType) {
    ReplayHarness harness;
    harness.addMetricRecord(1, {{"GT-REQUESTS", "0x50"}, {"READS-ACTUAL", "0x58"}});
    harness.addRecord(2000, 0, 1, 0, ReplayHarness::u32s({10, 20}));
    harness.addRecord(3000, 0, 1, 0, ReplayHarness::u32s({11, 22}));
    BigCoreBW plugin;
    harness.runDirect(plugin);
    EXPECT_TRUE(points(harness.writer(), "DDR Bandwidth Requests by Component").empty());
    EXPECT_EQ(points(harness.writer(), "DDR Bandwidth by Access Type"),
              std::vector<std::string>{"3000: DDR/GT-REQUESTS=64(2000) DDR/Read64=128(2000)"});
}

// The reset falls on the sample at 3000, so the rise from 100 to 200 is not reported. The reading
// 200 becomes the reference and 3000 the baseline; the next sample gives 10 counts, 640 bytes,
// over 4000 - 3000 = 1000.
TEST(BigCoreBW, AResetSampleGivesNoDataButBecomesTheReference) {
    ReplayHarness harness;
    harness.addMetricRecord(1, {{"READS-ACTUAL", "0x58"}});
    harness.addRecord(2000, 0, 1, 0, ReplayHarness::u32s({100}));
    harness.addRecord(3000, 0, 1, 0, ReplayHarness::u32s({200}));
    harness.addRecord(4000, 0, 1, 0, ReplayHarness::u32s({210}));
    harness.addReset(1, 0, 3000, 4);
    BigCoreBW plugin;
    harness.runDirect(plugin);
    EXPECT_EQ(points(harness.writer(), "DDR Bandwidth by Access Type"),
              std::vector<std::string>{"4000: DDR/Read64=640(1000)"});
}

struct PayloadCase {
    const char* name;
    size_t bytes;
    bool accepted;
};

class DdrPayloads : public ::testing::TestWithParam<PayloadCase> {};

// Calls the plug-in step by step instead of through the harness run, so that the return code of
// process can be checked. The order is fixed: id, metadata, report set-up, then the sample.
TEST_P(DdrPayloads, MustHoldOneWordPerCounter) {
    ReplayHarness harness;
    harness.addMetricRecord(1, {{"READS-ACTUAL", "0x58"}, {"WRITES-ACTUAL", "0x60"}});
    BigCoreBW plugin;
    plugin.setId(harness.pluginId());
    plugin.processMetadata(harness.system(), harness.metadata()[0]);
    plugin.initReports(nullptr, harness.system());
    std::vector<uint8_t> bytes(sizeof(hx_driver_msg) + GetParam().bytes, 0);
    auto* msg = reinterpret_cast<hx_driver_msg*>(bytes.data());
    msg->tsc = 2000;
    msg->metricId = 1;
    msg->payloadLength = static_cast<uint16_t>(GetParam().bytes);
    EXPECT_EQ(plugin.process(harness.system(), msg), GetParam().accepted ? 0 : 1);
    EXPECT_EQ(harness.takeLog().find("Mismatch between m_bwElems size") == std::string::npos, GetParam().accepted);
}

// Two counters need two words. 10 bytes divide down to 2 words and pass, the odd half word being
// ignored; 12 bytes make 3 words and an empty payload makes none, so both are refused.
INSTANTIATE_TEST_SUITE_P(Lengths, DdrPayloads,
                         ::testing::Values(PayloadCase{"two_words_and_a_half", 10, true},
                                           PayloadCase{"three_words", 12, false}, PayloadCase{"empty", 0, false}),
                         [](const ::testing::TestParamInfo<PayloadCase>& info) { return std::string(info.param.name); });

// The notice of counters that counted backwards is given once in the life of the process, to
// the log and to the writers: a later collection in the same process, of the same plug-in
// object or of another, only counts its backward steps.
TEST(BigCoreBW, TheBackwardsNoticeIsGivenOncePerProcess) {
    BigCoreBW::Impl::rearmBackwardNotice();
    // Runs one collection with two steps backwards, 900 to 800 to 700, and returns how often the
    // notice reached the log and the writers. Old records and writer lines are cleared first, so
    // the numbers belong to this run alone.
    const auto collect = [](ReplayHarness& harness, BigCoreBW& plugin) {
        harness.clearRecords();
        harness.addRecord(2000, 0, 1, 0, ReplayHarness::u32s({900}));
        harness.addRecord(3000, 0, 1, 0, ReplayHarness::u32s({800}));
        harness.addRecord(4000, 0, 1, 0, ReplayHarness::u32s({700}));
        harness.writer().lines.clear();
        harness.runDirect(plugin);
        return std::make_pair(count(harness.takeLog(), c_backwardsNotice),
                              count(harness.writer().dump(), c_backwardsNotice));
    };
    ReplayHarness harness;
    harness.addMetricRecord(1, {{"READS-ACTUAL", "0x58"}});
    BigCoreBW plugin;
    EXPECT_EQ(collect(harness, plugin), std::make_pair(size_t{1}, size_t{1}));
    // The text says 1 although the run has two steps backwards, because the notice is written at
    // the first of them and not repeated.
    EXPECT_NE(harness.writer().dump().find("header: Warning : DDR Bandwidth counters appear to have unexpectedly "
                                           "counted backwards 1 times.The average value may not be reliable. Please "
                                           "re-run the collection\n"),
              std::string::npos)
        << harness.writer().dump();
    // Same plug-in object, second run: the flags live outside its state, so setting up the reports
    // again does not bring the notice back.
    EXPECT_EQ(collect(harness, plugin), std::make_pair(size_t{0}, size_t{0}));

    // A new harness and a new plug-in share nothing with the first pair except the process, which
    // is enough to keep the notice silent.
    ReplayHarness another;
    another.addMetricRecord(1, {{"READS-ACTUAL", "0x58"}});
    BigCoreBW other;
    EXPECT_EQ(collect(another, other), std::make_pair(size_t{0}, size_t{0}));
}

TEST(BigCoreBW, DumpsEveryRawSampleWhenAsked) {
    ReplayHarness harness;
    harness.addMetricRecord(1, {{"READS-ACTUAL", "0x58"}, {"WRITES-ACTUAL", "0x60"}});
    harness.addRecord(2000, 0, 1, 0, ReplayHarness::u32s({7, 4294967295u}));
    BigCoreBW plugin;
    // Must be set before the run, since the variable is read when the reports are set up and not
    // at each sample. The single sample is dumped although it only becomes a reference and yields
    // no data.
    setenv("PW_DO_REPORT_BANDWIDTH_TRANSACTIONS", "y", 1);
    ::testing::internal::CaptureStderr();
    harness.runDirect(plugin);
    const std::string dumped = ::testing::internal::GetCapturedStderr();
    unsetenv("PW_DO_REPORT_BANDWIDTH_TRANSACTIONS");
    EXPECT_EQ(dumped, "At TSC = 2000: \n\t[0] ==> 7\n\t[1] ==> 4294967295\n");
    ::testing::internal::CaptureStderr();
    // The same object runs again without the variable; the repeated set-up reads it afresh, so
    // nothing may reach stderr.
    harness.runDirect(plugin);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
