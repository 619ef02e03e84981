#include "jsonwriter_plugin/json_writer.h"

#include <unistd.h>

#include <map>
#include <vector>

#include "data/attribute.h"
#include "jsonwriter_plugin/json_test_support.h"
#include "plugins/plugin_capability.h"
#include "plugins/writer_plugin_capability.h"

namespace {

class JSONWriterTest : public jsonwritertest::TraceWriterFixture {
protected:
    void SetUp() override {
        TraceWriterFixture::SetUp();
        attach(m_writer);
    }
    static std::string ids() { return "\"pid\":" + std::to_string(::getpid()) + ",\"tid\":" + std::to_string(::gettid()); }
    // The metadata events that name the writing process and thread.
    static std::string names(const std::string& process = "Halvorix") {
        return "{\"name\":\"process_name\",\"ph\":\"M\"," + ids() + ",\"args\":{\"name\":\"" + process +
               "\"}},{\"name\":\"thread_name\",\"ph\":\"M\"," + ids() + ",\"args\":{\"name\":\"Halvorix metrics\"}}";
    }
    JSONWriter m_writer;
};

TEST_F(JSONWriterTest, HiddenContinuousFormat) {
    ASSERT_EQ(m_writer.getCapabilities().size(), 1u);
    const auto* capability = dynamic_cast<const pwr::WriterPluginCapability*>(m_writer.getCapabilities()[0]);
    ASSERT_NE(capability, nullptr);
    EXPECT_EQ(capability->getName(), "json");
    EXPECT_EQ(capability->getFileExtension(), ".json");
    EXPECT_NE(capability->getFlags() & pwr::PluginCapability::c_flagHidden, 0u);
    EXPECT_NE(capability->getFlags() & pwr::PluginCapability::c_flagContinuous, 0u);
}

// Written without a CPU description too.
TEST_F(JSONWriterTest, EmptyRun) {
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    ASSERT_EQ(m_writer.fini(), 0);
    EXPECT_EQ(readFile(base() + ".json"), "{\"traceEvents\":[" + names() + "]}\n");
}

// Counter events: one per point, named after the metric and the series (a
// viewer keeps one counter track per name), times in microseconds at the
// point's start (a power sample covers the time since the previous one), the
// arguments named by the states, a value without one named "value".
TEST_F(JSONWriterTest, CounterEventsPerPoint) {
    m_metadata.clockFreqMHz = 2.0f;
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    pwr::EntityHandle* package = entity("package-0");
    pwr::Metric power("Package Power", pwr::Metric::SampledValue, "TAG", "F", m_metadata, pwr::Quantity::power());
    auto first = sample(package, 1500.5);
    auto second = sample(package, 7.0);
    ASSERT_EQ(power.setData(1500, first, 0), 0);
    ASSERT_EQ(power.setData(1600, second, 0), 0);
    power.finalize();

    pwr::Metric residency("Res", pwr::Metric::SampledResidency, "TAG", "F", m_metadata, pwr::Quantity::time());
    auto c6 = sample(package, 40UL, state("C6"));
    auto c0 = sample(package, 60UL, state("C0"));
    ASSERT_EQ(residency.setData(1200, c6, 100), 0);
    ASSERT_EQ(residency.setData(1200, c0, 100), 0);
    residency.finalize();

    pwr::Metric events("Wake", pwr::Metric::TracedEvent, "TAG", "F", m_metadata, nullptr);
    auto wake = sample(package, std::string("irq"));
    ASSERT_EQ(events.setData(1300, wake, 0), 0);
    events.finalize();
    ASSERT_EQ(m_writer.fini(), 0);

    const std::string text = readFile(base() + ".json");
    EXPECT_EQ(text, "{\"traceEvents\":[" + names() +
                        ",{\"name\":\"Package Power: package-0\",\"cat\":\"Package Power\",\"ph\":\"C\",\"ts\":0.0," +
                        ids() +
                        ",\"args\":{\"value\":1500.5}},"
                        "{\"name\":\"Package Power: package-0\",\"cat\":\"Package Power\",\"ph\":\"C\",\"ts\":250.0," +
                        ids() +
                        ",\"args\":{\"value\":7.0}},"
                        "{\"name\":\"Res: package-0\",\"cat\":\"Res\",\"ph\":\"C\",\"ts\":50.0," + ids() +
                        ",\"args\":{\"C6\":20.0,\"C0\":30.0}},"
                        "{\"name\":\"Wake: package-0\",\"cat\":\"Wake\",\"ph\":\"C\",\"ts\":149.0," + ids() +
                        ",\"args\":{\"irq\":1.0}}]}\n");
    parse(text);
}

// A series' ids follow its own order of first use; the events still name
// each state by its text, and a state used before the declared ones keeps
// its name.
TEST_F(JSONWriterTest, StatesNamedPerSeries) {
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    pwr::Metric delta("Cnt", pwr::Metric::SampledDelta, "TAG", "F", m_metadata, nullptr);
    auto one = sample(entity("A"), 1UL, state("X"));
    auto range = sample(entity("B"), std::make_pair(2UL, 3UL));
    ASSERT_EQ(delta.setData(1100, one, 100), 0);
    ASSERT_EQ(delta.setData(1100, range, 100), 0);
    delta.finalize();
    ASSERT_EQ(m_writer.fini(), 0);
    const rapidjson::Document document = parse(readFile(base() + ".json"));
    const auto& events = document["traceEvents"];
    ASSERT_EQ(events.Size(), 4u);
    EXPECT_STREQ(events[2]["name"].GetString(), "Cnt: A X");
    EXPECT_EQ(events[2]["args"]["X"].GetDouble(), 1.0);
    EXPECT_STREQ(events[3]["name"].GetString(), "Cnt: B");
    EXPECT_NE(readFile(base() + ".json").find("\"args\":{\"value\":2.0,\"value\":3.0}"), std::string::npos);
}

// Declared states are registered when the series is made, named by their
// first attribute value.
TEST_F(JSONWriterTest, DeclaredStatesKeepTheirTexts) {
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    pwr::Attribute* level = pwr::Attribute::create("Level", nullptr, pwr::ATTRIBUTE_SOURCE);
    pwr::DataDescriptorBuilder deepBuilder("Deep", "");
    deepBuilder.addAttributeValue(level, pwr::Data(6UL));
    pwr::DataDescriptorBuilder lightBuilder("Light", "");
    lightBuilder.addAttributeValue(level, pwr::Data(2UL));
    const pwr::DataDescriptor* deep = pwr::DataDescriptor::create(deepBuilder);
    const pwr::DataDescriptor* light = pwr::DataDescriptor::create(lightBuilder);
    pwr::Metric metric("Level", pwr::Metric::TracedValueTransition, "TAG", "F", m_metadata, nullptr);
    ASSERT_EQ(metric.setFiniteSetValues(std::vector<const pwr::DataDescriptor*>{deep, light}), 0);
    pwr::DataElement transition(entity("A"), light);
    transition.setValue(*light);
    ASSERT_EQ(metric.setData(1500, transition, 0), 0);
    metric.finalize();
    ASSERT_EQ(m_writer.fini(), 0);
    const rapidjson::Document document = parse(readFile(base() + ".json"));
    ASSERT_EQ(document["traceEvents"].Size(), 3u);
    EXPECT_EQ(document["traceEvents"][2]["args"]["2"].GetDouble(), 500.0);
}

// Samples a fraction of a microsecond apart keep distinct, ordered times (the
// format takes fractional microseconds); every series is a track of its own
// name, never an empty one, on the writing thread's own id.
TEST_F(JSONWriterTest, TracksKeepFractionalTimesAndTheirOwnNames) {
    m_metadata.clockFreqMHz = 3.0f;
    m_metadata.commandLine = {"-f", "tsc"};
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    pwr::Metric ticks("Ticks", pwr::Metric::SampledDelta, "TAG", "F", m_metadata, nullptr);
    for (const pwr::EntityHandle* cpu : {entity("CPU 0"), entity("CPU 1")}) {
        for (uint64_t tick = 1001; tick <= 1003; ++tick) {
            auto element = sample(cpu, 3UL);
            ASSERT_EQ(ticks.setData(tick, element, 1), 0);
        }
    }
    ticks.finalize();
    ASSERT_EQ(m_writer.fini(), 0);
    const rapidjson::Document document = parse(readFile(base() + ".json"));
    const auto& events = document["traceEvents"];
    ASSERT_EQ(events.Size(), 8u);
    EXPECT_STREQ(events[0]["args"]["name"].GetString(), "Halvorix -f tsc");
    EXPECT_GT(events[0]["tid"].GetInt(), 0);
    std::map<std::string, std::vector<double>> times;
    for (rapidjson::SizeType i = 2; i < events.Size(); ++i) {
        EXPECT_STREQ(events[i]["ph"].GetString(), "C");
        times[events[i]["name"].GetString()].push_back(events[i]["ts"].GetDouble());
    }
    ASSERT_EQ(times.size(), 2u);
    for (const char* track : {"Ticks: CPU 0", "Ticks: CPU 1"}) {
        const std::vector<double>& at = times[track];
        ASSERT_EQ(at.size(), 3u) << track;
        EXPECT_DOUBLE_EQ(at[0], 0.0);
        EXPECT_NEAR(at[1], 1.0 / 3.0, 1e-9);
        EXPECT_NEAR(at[2], 2.0 / 3.0, 1e-9);
    }
}

}  // namespace
