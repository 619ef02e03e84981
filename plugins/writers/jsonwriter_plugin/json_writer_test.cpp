#include "jsonwriter_plugin/json_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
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
    // The writing process, and its thread's pthread id cut to its low 32 bits.
    static std::string ids() {
        return "\"pid\":" + std::to_string(::getpid()) +
               ",\"tid\":" + std::to_string(static_cast<std::int32_t>(::pthread_self()));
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
    EXPECT_EQ(readFile(base() + ".json"), "{\"traceEvents\":[]}\n");
}

// Counter events: one per point, named after the metric and the series, the
// metric as category, the point's start in whole microseconds (a power
// sample covers the time since the previous one) and the arguments named by
// the states; a value without a state is named by the empty text.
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
    EXPECT_EQ(text, "{\"traceEvents\":["
                    "{\"name\":\"Package Power: package-0\",\"cat\":\"Package Power\",\"ph\":\"C\",\"ts\":0," +
                        ids() +
                        ",\"args\":{\"\":1500.5}},"
                        "{\"name\":\"Package Power: package-0\",\"cat\":\"Package Power\",\"ph\":\"C\",\"ts\":250," +
                        ids() +
                        ",\"args\":{\"\":7.0}},"
                        "{\"name\":\"Res: package-0\",\"cat\":\"Res\",\"ph\":\"C\",\"ts\":50," + ids() +
                        ",\"args\":{\"C6\":20.0,\"C0\":30.0}},"
                        "{\"name\":\"Wake: package-0\",\"cat\":\"Wake\",\"ph\":\"C\",\"ts\":149," + ids() +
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
    ASSERT_EQ(events.Size(), 2u);
    EXPECT_STREQ(events[0]["name"].GetString(), "Cnt: A X");
    EXPECT_EQ(events[0]["args"]["X"].GetDouble(), 1.0);
    EXPECT_STREQ(events[1]["name"].GetString(), "Cnt: B");
    EXPECT_NE(readFile(base() + ".json").find("\"args\":{\"\":2.0,\"\":3.0}"), std::string::npos);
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
    ASSERT_EQ(document["traceEvents"].Size(), 1u);
    EXPECT_EQ(document["traceEvents"][0]["args"]["2"].GetDouble(), 500.0);
}

// Times are whole microseconds, cut toward zero: samples a fraction of a
// microsecond apart share one "ts" and keep their order in the array. Every
// event has the writing thread's id, and its name tells the entities of one
// metric apart (their category, state and ids are the same).
TEST_F(JSONWriterTest, EntitiesToldApartTimesInWholeMicrosecondsOnTheWritingThread) {
    m_metadata.clockFreqMHz = 3.0f;
    m_metadata.commandLine = {"-f", "tsc"};
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    pwr::Metric ticks("Ticks", pwr::Metric::SampledDelta, "TAG", "F", m_metadata, nullptr);
    for (const pwr::EntityHandle* cpu : {entity("CPU 0"), entity("CPU 1")}) {
        for (uint64_t tick = 1001; tick <= 1004; ++tick) {
            auto element = sample(cpu, 3UL);
            ASSERT_EQ(ticks.setData(tick, element, 1), 0);
        }
    }
    ticks.finalize();
    ASSERT_EQ(m_writer.fini(), 0);
    const rapidjson::Document document = parse(readFile(base() + ".json"));
    const auto& events = document["traceEvents"];
    ASSERT_EQ(events.Size(), 8u);
    const std::uint64_t expected[] = {0, 0, 1, 1, 0, 0, 1, 1};
    for (rapidjson::SizeType i = 0; i < events.Size(); ++i) {
        EXPECT_EQ(events[i]["name"].GetString(), std::string(i < 4 ? "Ticks: CPU 0" : "Ticks: CPU 1")) << i;
        EXPECT_STREQ(events[i]["cat"].GetString(), "Ticks") << i;
        EXPECT_STREQ(events[i]["ph"].GetString(), "C") << i;
        ASSERT_TRUE(events[i]["ts"].IsUint64()) << i;
        EXPECT_EQ(events[i]["ts"].GetUint64(), expected[i]) << i;
        EXPECT_EQ(events[i]["pid"].GetInt(), ::getpid()) << i;
        EXPECT_EQ(events[i]["tid"].GetInt(), static_cast<std::int32_t>(::pthread_self())) << i;
    }
}

}  // namespace
