/*
 * Drives the continuous mode of the two JSON trace writers through whole collections and checks
 * the numbered files they leave on disk. A test starts a writer, pushes the system message, feeds
 * samples through metrics and then flushes; the expected files show that a sampled metric hands a
 * point on only when a later point or finalize() completes it. File numbers belong to the process
 * and not to a writer, so paths are worked out from the numbers read at set-up. The failure tests
 * check that a failed flush neither loses pending data nor uses up a number.
 */
#include "jsonwriter_plugin/continuous_writer.h"

#include <filesystem>

#include "jsonwriter_plugin/hxjson_writer.h"
#include "jsonwriter_plugin/json_test_support.h"
#include "jsonwriter_plugin/json_writer.h"
#include "writer/continuous_file_numbers.h"

namespace {

// Each test gets a new fixture and so two fresh writers, while the file numbers run on from one
// test to the next.
class ContinuousWriterTest : public jsonwritertest::TraceWriterFixture {
protected:
    // Both writers are attached before a test sends anything. The two numbers are read here,
    // before the first flush, because the tests expect that flush to use exactly these values:
    // reading a number must not use it up.
    void SetUp() override {
        TraceWriterFixture::SetUp();
        attach(m_hxjson);
        attach(m_json);
        m_firstHxjson = pwr::nextContinuousFileNumber(".hxjson");
        m_firstJson = pwr::nextContinuousFileNumber(".json");
    }
    // The path of the test's n-th file of this kind: the process numbers them from where earlier tests left off.
    std::string numbered(const std::string& at, const std::string& extension, std::uint64_t n) const {
        // The two kinds are counted apart, and an extension other than ".json" takes the .hxjson
        // count. If earlier tests wrote four .hxjson files numbered from 0, n = 1 gives
        // "<at>_5.hxjson".
        const std::uint64_t first = extension == ".json" ? m_firstJson : m_firstHxjson;
        return at + "_" + std::to_string(first + n) + extension;
    }
    // The second argument turns on continuous mode. An ASSERT that fails here ends only this
    // helper, not the test that called it.
    void initBoth(const std::string& name) {
        ASSERT_EQ(m_hxjson.init(base(name), true), 0);
        ASSERT_EQ(m_json.init(base(name), true), 0);
    }
    // The expected text of the "SystemMetadata" entry, compared character by character, so the
    // order of its keys counts too. CPU and PCH names are asked of the same metadata the writer
    // gets, so the tests check where they are placed and not how they are spelled. Counts and
    // frequencies are JSON strings here, whereas the single-file .hxjson document writes them as
    // numbers.
    std::string systemEntry() const {
        return "{\"FeatureName\":\"\",\"Name\":\"SystemMetadata\",\"ID\":-1,\"Platform\":{\"Platform ID\":\"3\","
               "\"Plaform Name\":\"Plat\",\"CPU Name\":\"" +
               m_metadata.getFormattedCPUCodeName() + "\",\"CPU Native Name\":\"" +
               m_metadata.getCPUNativeModelName(0x55) + "\",\"PCH Name\":\"" +
               m_metadata.getFormattedPCHDeviceNamesStr("Plat") +
               "\",\"Host Name\":\"host\",\"Num Packages\":\"0\",\"Num Modules\":\"0\",\"Num Cores\":\"0\","
               "\"Num Threads\":\"0\",\"HFM Frequency MHz\":\"2.1\",\"LFM Frequency MHz\":\"0.5\","
               "\"CPU Frequency MHz\":\"2000\",\"Bus Frequency MHz\":\"100\"},\"OS\":{\"OS Name\":\"Linux\","
               "\"OS Type\":\"x86_64\",\"OS Version\":\"6.1\"},\"Halvorix\":{\"Collection Start Timestamp\":\"1000\","
               "\"Collection Stop Timestamp\":\"5000\",\"Collection Duration\":\"2.5\"}}";
    }
    HXJSONWriter m_hxjson;
    JSONWriter m_json;
    // Number of the first file of each kind that the running test will write; numbered() adds its
    // n to it.
    std::uint64_t m_firstHxjson = 0;
    std::uint64_t m_firstJson = 0;
};

// Each flush writes the next numbered file of each kind with what arrived
// since the previous one; a metric's metadata goes into the first .hxjson
// file after its first sample only.
TEST_F(ContinuousWriterTest, NumberedFilesPerFlush) {
    addCpu();
    initBoth("run");
    pushSystem();
    pwr::EntityHandle* a = entity("A");
    const pwr::DataDescriptor* c0 = state("C0");
    pwr::Metric residency("Res", pwr::Metric::SampledResidency, "TAG", "F", m_metadata, pwr::Quantity::time());
    // One combination only: a key with a single value is written as that value and not as an
    // array, so the expected text has an object under "Entity-Descriptor-Combinations".
    residency.setEntityDescriptorCombinations({{a, c0}});
    auto first = sample(a, 50UL, c0);
    auto second = sample(a, 20UL, c0);
    ASSERT_EQ(residency.setData(1100, first, 100), 0);
    // The sample at 1200 completes the point at 1100. The first flush therefore finds only the 50
    // of tick 1100, and the 20 waits in the metric until finalize().
    ASSERT_EQ(residency.setData(1200, second, 100), 0);
    EXPECT_EQ(m_hxjson.flushContinuousResults(m_metadata), 1);
    EXPECT_EQ(m_json.flushContinuousResults(m_metadata), 1);
    residency.finalize();
    EXPECT_EQ(m_hxjson.flushContinuousResults(m_metadata), 1);
    EXPECT_EQ(m_json.flushContinuousResults(m_metadata), 1);
    EXPECT_EQ(m_hxjson.fini(), 0);
    EXPECT_EQ(m_json.fini(), 0);
    // Continuous mode writes numbered files only, so after fini() there must be no file under the
    // plain base name.
    EXPECT_FALSE(std::filesystem::exists(base("run") + ".hxjson"));
    EXPECT_FALSE(std::filesystem::exists(base("run") + ".json"));

    // The id is read from the metric, so the expected texts do not depend on which number it was
    // given.
    const std::string id = std::to_string(residency.getMetricContainerId());
    const std::string first0 = readFile(numbered(base("run"), ".hxjson", 0));
    EXPECT_EQ(first0, "{\"Metadata\":[" + systemEntry() + ",{\"FeatureName\":\"F\",\"Name\":\"Res\",\"ID\":" + id +
                          ",\"Quantity\":{\"Name\":\"Time\",\"Units\":\"us\"},\"Type\":\"SAMPLED_RESIDENCY\","
                          "\"Entity-Descriptor-Combinations\":{\"Entity\":\"A\",\"Descriptor\":{\"Name\":\"C0\","
                          "\"AttributeValue\":\"\"}}}],\"Data\":[{\"ID\":" + id +
                          ",\"Entity\":\"A\",\"Descriptor\":\"C0\",\"State\":\"C0\",\"Timestamp\":1100,"
                          "\"Duration\":100.0,\"Value\":50.0}]}");
    // The system entry is repeated in the second file, but the entry of "Res" is not: a reader
    // needs the first file to resolve this ID.
    EXPECT_EQ(readFile(numbered(base("run"), ".hxjson", 1)),
              "{\"Metadata\":[" + systemEntry() + "],\"Data\":[{\"ID\":" + id +
                  ",\"Entity\":\"A\",\"Descriptor\":\"C0\",\"State\":\"C0\",\"Timestamp\":1200,"
                  "\"Duration\":100.0,\"Value\":20.0}]}");
    // Trace viewers read "ts" and "dur" in microseconds.
    EXPECT_EQ(readFile(numbered(base("run"), ".json", 0)),
              "{\"traceEvents\":[{\"name\":\"A\",\"ph\":\"X\",\"ts\":100,\"dur\":100.0,\"pid\":" + id +
                  ",\"tid\":1,\"args\":{\"power\":50.0,\"state\":\"C0\"}}]}");
    // "ts" counts from the start of the collection: 1200 - 1000 = 200, at one tick per
    // microsecond. The .hxjson file keeps the raw tick 1200 for the same sample.
    EXPECT_EQ(readFile(numbered(base("run"), ".json", 1)),
              "{\"traceEvents\":[{\"name\":\"A\",\"ph\":\"X\",\"ts\":200,\"dur\":100.0,\"pid\":" + id +
                  ",\"tid\":1,\"args\":{\"power\":20.0,\"state\":\"C0\"}}]}");
    parse(first0);
}

// Without a CPU description a flush fails and changes nothing; the next one
// writes file 0 with everything still pending.
TEST_F(ContinuousWriterTest, FlushWithoutCpuChangesNothing) {
    // No addCpu() yet, so init() succeeds and only the flush can notice the missing description.
    ASSERT_EQ(m_hxjson.init(base(), true), 0);
    pushSystem();
    pwr::Metric metric("M", pwr::Metric::SampledValue, "TAG", "F", m_metadata, nullptr);
    // Three values give the "States" key three texts, which is the array case checked at the end.
    ASSERT_EQ(metric.setFiniteSetValues(std::vector<pwr::Data>{pwr::Data(1.0), pwr::Data(2.5), pwr::Data(4.0)}), 0);
    auto value = sample(entity("A"), 3.0);
    ASSERT_EQ(metric.setData(1100, value, 0), 0);
    metric.finalize();
    EXPECT_EQ(m_hxjson.flushContinuousResults(m_metadata), 0);
    EXPECT_FALSE(std::filesystem::exists(numbered(base(), ".hxjson", 0)));
    addCpu();
    // The same metadata object now has a CPU. The file is number 0, which shows that the failed
    // flush did not take a number.
    EXPECT_EQ(m_hxjson.flushContinuousResults(m_metadata), 1);
    const rapidjson::Document document = parse(readFile(numbered(base(), ".hxjson", 0)));
    // The system entry and the entry of "M", whose metadata had to survive the failed flush just
    // as the sample did.
    EXPECT_EQ(document["Metadata"].Size(), 2u);
    ASSERT_EQ(document["Data"].Size(), 1u);
    EXPECT_EQ(document["Data"][0]["Value"].GetDouble(), 3.0);
    // No quantity: empty texts; a key of several values is an array.
    EXPECT_STREQ(document["Metadata"][1]["Quantity"]["Units"].GetString(), "");
    const auto& states = document["Metadata"][1]["States"];
    ASSERT_TRUE(states.IsArray());
    ASSERT_EQ(states.Size(), 3u);
    // The values become texts and keep the order in which they were given.
    EXPECT_STREQ(states[1].GetString(), "2.5");
}

// A file that cannot be written fails the flush and keeps what is pending for the next one.
TEST_F(ContinuousWriterTest, UnwritableFileFailsTheFlush) {
    addCpu();
    // The directory does not exist, yet init() returns 0: the path matters only when a flush opens
    // its file.
    ASSERT_EQ(m_hxjson.init((m_dir / "missing" / "run").string(), true), 0);
    pushSystem();
    pwr::Metric metric("M", pwr::Metric::SampledValue, "TAG", "F", m_metadata, nullptr);
    auto value = sample(entity("A"), 3.0);
    ASSERT_EQ(metric.setData(1100, value, 0), 0);
    metric.finalize();
    // The result is dropped on purpose: what was logged so far must not satisfy the search for the
    // flush's own error message.
    takeLog();
    EXPECT_EQ(m_hxjson.flushContinuousResults(m_metadata), 0);
    EXPECT_NE(takeLog().find("ERROR: Unable to write"), std::string::npos);
    std::filesystem::create_directories(m_dir / "missing");
    EXPECT_EQ(m_hxjson.flushContinuousResults(m_metadata), 1);
    // Number 0 again, since the failed attempt did not count.
    const rapidjson::Document document = parse(readFile(numbered((m_dir / "missing" / "run").string(), ".hxjson", 0)));
    EXPECT_EQ(document["Metadata"].Size(), 2u);
    EXPECT_EQ(document["Data"].Size(), 1u);
}

// A later collection of the process starts its metadata and its output base afresh
// but goes on with the file numbers: it never overwrites the files of the first,
// not even under the same output base.
TEST_F(ContinuousWriterTest, NextCollectionGoesOnWithTheNumbers) {
    addCpu();
    initBoth("one");
    pushSystem();
    pwr::Metric metric("M", pwr::Metric::SampledValue, "TAG", "F", m_metadata, nullptr);
    auto value = sample(entity("A"), 3.0);
    ASSERT_EQ(metric.setData(1100, value, 0), 0);
    metric.finalize();
    EXPECT_EQ(m_hxjson.flushContinuousResults(m_metadata), 1);
    // Nothing arrived since the flush before, but a file is still written. The kinds now differ:
    // .hxjson goes on with 2 and .json with 1.
    EXPECT_EQ(m_hxjson.flushContinuousResults(m_metadata), 1);
    EXPECT_EQ(m_json.flushContinuousResults(m_metadata), 1);
    const std::string first = readFile(numbered(base("one"), ".hxjson", 0));
    const std::string firstTrace = readFile(numbered(base("one"), ".json", 0));
    EXPECT_TRUE(std::filesystem::exists(numbered(base("one"), ".hxjson", 1)));

    // "two" gets .hxjson 2 and .json 1, then "one" gets .hxjson 3 and .json 2. Going back to "one"
    // is the case in which restarted numbers would overwrite the first files.
    for (const char* name : {"two", "one"}) {
        initBoth(name);
        // Each init() starts a new collection, which needs its own system message before samples
        // arrive.
        pushSystem();
        auto again = sample(entity("A"), 4.0);
        ASSERT_EQ(metric.setData(1200, again, 0), 0);
        metric.finalize();
        EXPECT_EQ(m_hxjson.flushContinuousResults(m_metadata), 1);
        EXPECT_EQ(m_json.flushContinuousResults(m_metadata), 1);
    }
    // The metric object is the one used under "one", so its entry can appear here only if init()
    // forgot which metrics were already described.
    const rapidjson::Document document = parse(readFile(numbered(base("two"), ".hxjson", 2)));
    EXPECT_EQ(document["Metadata"].Size(), 2u) << "the second collection describes its metric again";
    EXPECT_TRUE(std::filesystem::exists(numbered(base("two"), ".json", 1)));
    EXPECT_TRUE(std::filesystem::exists(numbered(base("one"), ".hxjson", 3)));
    EXPECT_TRUE(std::filesystem::exists(numbered(base("one"), ".json", 2)));
    EXPECT_EQ(readFile(numbered(base("one"), ".hxjson", 0)), first);
    EXPECT_EQ(readFile(numbered(base("one"), ".json", 0)), firstTrace);
    EXPECT_FALSE(std::filesystem::exists(numbered(base("two"), ".hxjson", 0)));
}

// Durations are whole microseconds (1,999 ticks at 1,000 MHz give 1), or 1.0
// for values and events; a text
// value is its own state and counts its duration.
TEST_F(ContinuousWriterTest, DurationsAndValuesByType) {
    addCpu();
    // Set before the system message goes out, so that the writer works with this clock. A sample
    // at 2999 is 1,999 ticks after the start at 1000, which is 1.999 microseconds and is cut to 1.
    m_metadata.clockFreqMHz = 1000.0f;
    ASSERT_EQ(m_hxjson.init(base(), true), 0);
    pushSystem();
    pwr::EntityHandle* a = entity("A");
    pwr::Metric delta("D", pwr::Metric::SampledDelta, "TAG", "F", m_metadata, nullptr);
    pwr::Metric text("T", pwr::Metric::SampledValue, "TAG", "F", m_metadata, nullptr);
    pwr::Metric rate("R", pwr::Metric::SampledValue, "TAG", "F", m_metadata, pwr::Quantity::bandwidth());
    pwr::Metric events("E", pwr::Metric::TracedEvent, "TAG", "F", m_metadata, nullptr);
    auto d = sample(a, 5UL);
    auto t = sample(a, std::string("busy"));
    auto r = sample(a, 9.5);
    auto e = sample(a, 3UL);
    ASSERT_EQ(delta.setData(2999, d, 0), 0);
    ASSERT_EQ(text.setData(2999, t, 0), 0);
    ASSERT_EQ(rate.setData(2999, r, 0), 0);
    ASSERT_EQ(events.setData(2999, e, 0), 0);
    // The order of finalize() sets the order of the three sampled records in the file: delta,
    // text, rate. The traced event is already there, although its setData() came last.
    for (pwr::Metric* metric : {&delta, &text, &rate, &events}) {
        metric->finalize();
    }
    EXPECT_EQ(m_hxjson.flushContinuousResults(m_metadata), 1);
    const rapidjson::Document document = parse(readFile(numbered(base(), ".hxjson", 0)));
    const auto& data = document["Data"];
    // An ASSERT, because the loop below indexes four records and must not run past the array.
    ASSERT_EQ(data.Size(), 4u);
    struct Expected {
        const char* state;
        double duration;
        double value;
    };
    // Traced events reach the writers at once, sampled metrics when their point is complete.
    const Expected expected[] = {{"3", 1.0, 1.0}, {"", 1.0, 5.0}, {"busy", 1.0, 1.0}, {"", 1.0, 9.5}};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_STREQ(data[i]["State"].GetString(), expected[i].state) << i;
        EXPECT_EQ(data[i]["Duration"].GetDouble(), expected[i].duration) << i;
        EXPECT_EQ(data[i]["Value"].GetDouble(), expected[i].value) << i;
        // The samples were made without a descriptor, and the writer shows that as "N/A".
        EXPECT_STREQ(data[i]["Descriptor"].GetString(), "N/A");
    }
}

// Durations and residencies of a long trace keep every microsecond: 2^24 + 1 is not rounded
// to 2^24, as a single-precision time would be.
TEST_F(ContinuousWriterTest, TimesOfALongTraceStayExact) {
    addCpu();
    ASSERT_EQ(m_hxjson.init(base(), true), 0);
    pushSystem();
    // 16,777,217 is the smallest positive whole number a float cannot hold, since its significand
    // has 24 bits.
    const std::uint64_t late = (std::uint64_t{1} << 24) + 1;
    pwr::EntityHandle* a = entity("A");
    pwr::Metric residency("Res", pwr::Metric::SampledResidency, "TAG", "F", m_metadata, pwr::Quantity::time());
    auto c0 = sample(a, late, state("C0"));
    // The timestamp lies the same number of ticks after the start as the residency lasts, so both
    // numbers in the record must come out as 16777217. This relies on the fixture's clock of one
    // tick per microsecond.
    ASSERT_EQ(residency.setData(m_metadata.startTsc + late, c0, late), 0);
    residency.finalize();
    EXPECT_EQ(m_hxjson.flushContinuousResults(m_metadata), 1);
    const rapidjson::Document document = parse(readFile(numbered(base(), ".hxjson", 0)));
    const auto& data = document["Data"];
    ASSERT_EQ(data.Size(), 1u);
    EXPECT_EQ(data[0]["Duration"].GetDouble(), 16777217.0);
    EXPECT_EQ(data[0]["Value"].GetDouble(), 16777217.0);
}

}  // namespace
