#include "binarywriter_plugin/binary_writer.h"

#include <cstring>
#include <filesystem>

#include "data/quantity.h"
#include "jsonwriter_plugin/json_test_support.h"
#include "plugins/plugin_capability.h"
#include "plugins/writer_plugin_capability.h"
#include "writer/continuous_file_numbers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Message {
    std::uint8_t type;
    Bytes payload;
};

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

template <typename T>
T field(const Bytes& payload, std::size_t offset) {
    T value{};
    std::memcpy(&value, payload.data() + offset, sizeof(T));
    return value;
}

// Splits a file into its messages; every byte must belong to one.
std::vector<Message> messagesOf(const Bytes& file) {
    std::vector<Message> messages;
    std::size_t at = 0;
    while (at + 3 <= file.size()) {
        const std::size_t length = file[at] | (file[at + 1] << 8);
        EXPECT_LE(at + 3 + length, file.size());
        if (at + 3 + length > file.size()) {
            break;
        }
        messages.push_back({file[at + 2], Bytes(file.begin() + at + 3, file.begin() + at + 3 + length)});
        at += 3 + length;
    }
    EXPECT_EQ(at, file.size());
    return messages;
}

std::vector<Message> ofType(const std::vector<Message>& messages, std::uint8_t type) {
    std::vector<Message> found;
    for (const Message& message : messages) {
        if (message.type == type) {
            found.push_back(message);
        }
    }
    return found;
}

// The texts of the string store by index.
std::map<unsigned, std::string> textsOf(const std::vector<Message>& messages) {
    std::map<unsigned, std::string> texts;
    for (const Message& message : ofType(messages, 0)) {
        const auto length = field<std::uint16_t>(message.payload, 2);
        texts[field<std::uint16_t>(message.payload, 0)] = std::string(message.payload.begin() + 4,
                                                                       message.payload.begin() + 4 + length);
    }
    return texts;
}

// The table id of the metric named `name`, from its metric-metadata message.
std::uint32_t tableOf(const std::vector<Message>& messages, const std::string& name) {
    const auto texts = textsOf(messages);
    for (const Message& message : ofType(messages, 3)) {
        if (texts.at(field<std::uint16_t>(message.payload, 6)) == name) {
            return field<std::uint32_t>(message.payload, 0);
        }
    }
    ADD_FAILURE() << "no metadata for " << name;
    return 0;
}

class BinaryWriterTest : public jsonwritertest::TraceWriterFixture {
protected:
    void SetUp() override {
        TraceWriterFixture::SetUp();
        attach(m_writer);
        m_first = pwr::nextContinuousFileNumber(".hxbin");
    }
    Bytes file(const std::string& path) const { return bytesOf(readFile(path)); }
    // The test's n-th continuous file: the process numbers them from where earlier tests left off.
    std::string numbered(const std::string& at, std::uint64_t n) const {
        return at + "_" + std::to_string(m_first + n) + ".hxbin";
    }
    BinaryWriter m_writer;
    std::uint64_t m_first = 0;
};

TEST_F(BinaryWriterTest, Capability) {
    ASSERT_EQ(m_writer.getCapabilities().size(), 1u);
    const auto* capability = dynamic_cast<const pwr::WriterPluginCapability*>(m_writer.getCapabilities()[0]);
    ASSERT_NE(capability, nullptr);
    EXPECT_EQ(capability->getName(), "bin");
    EXPECT_EQ(capability->getFileExtension(), ".hxbin");
    EXPECT_NE(capability->getFlags() & pwr::PluginCapability::c_flagContinuous, 0u);
}

TEST_F(BinaryWriterTest, FirstTextIsStoredOnce) {
    BinaryWriter::Impl impl(base(), false);
    EXPECT_EQ(impl.getStringStoreIdx_i("abc"), 1);
    EXPECT_EQ(impl.getStringStoreIdx_i("abc"), 1);
    EXPECT_EQ(impl.getStringStoreIdx_i(""), 2);
    ASSERT_EQ(impl.flushResults_i(nullptr, false), 0);
    EXPECT_EQ(file(base() + ".hxbin"),
              (Bytes{0x07, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x61, 0x62, 0x63, 0x04, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}));
}

// The whole file of one sample: the texts in the order they are first needed,
// the metric's description, then the sample.
TEST_F(BinaryWriterTest, OneSampleFile) {
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pwr::Metric metric("M", pwr::Metric::SampledValue, "TAG", "F", m_metadata, nullptr);
    auto value = sample(entity("A"), 1.0);
    ASSERT_EQ(metric.setData(1000, value, 0), 0);
    metric.finalize();
    ASSERT_EQ(m_writer.fini(), 0);
    // The file's first table.
    const std::uint32_t id = 1;
    const auto b = [&](unsigned shift) { return static_cast<std::uint8_t>(id >> shift); };
    Bytes expected{0x05, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 'F', 0x05, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 'M',
                   0x11, 0x00, 0x00, 0x03, 0x00, 0x0d, 0x00};
    for (char c : std::string("SAMPLED_VALUE")) {
        expected.push_back(static_cast<std::uint8_t>(c));
    }
    const Bytes rest{0x05, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 'A',
                     // metric metadata: table id, tag, name, type, no quantity, no combinations or values
                     0x14, 0x00, 0x03, b(0), b(8), b(16), b(24), 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     // the sample: timestamp 1000, duration 1.0, table id, name "A", no descriptor, value 1.0
                     0x18, 0x00, 0x04, 0xe8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, b(0),
                     b(8), b(16), b(24), 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f};
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(file(base() + ".hxbin"), expected);
}

TEST_F(BinaryWriterTest, SystemMessageOnlyWithACpu) {
    ASSERT_EQ(m_writer.init(base("none"), false), 0);
    pushSystem();
    ASSERT_EQ(m_writer.fini(), 0);
    ASSERT_TRUE(std::filesystem::exists(base("none") + ".hxbin"));
    EXPECT_TRUE(file(base("none") + ".hxbin").empty());

    addCpu();
    m_metadata.osName = "Linux";
    ASSERT_EQ(m_writer.init(base("cpu"), false), 0);
    pushSystem();
    ASSERT_EQ(m_writer.fini(), 0);
    const std::vector<Message> messages = messagesOf(file(base("cpu") + ".hxbin"));
    ASSERT_FALSE(messages.empty());
    const Message& system = messages.back();
    ASSERT_EQ(system.type, 1);
    ASSERT_EQ(system.payload.size(), 64u);
    EXPECT_EQ(field<std::uint64_t>(system.payload, 0), 1000u);
    EXPECT_EQ(field<std::uint64_t>(system.payload, 8), 5000u);
    EXPECT_EQ(field<float>(system.payload, 16), 2.5f);
    EXPECT_EQ(field<float>(system.payload, 20), 2.1f);
    EXPECT_EQ(field<float>(system.payload, 28), 2000.0f);
    EXPECT_EQ(field<std::uint32_t>(system.payload, 36), 3u);
    const auto texts = textsOf(messages);
    EXPECT_EQ(texts.at(field<std::uint16_t>(system.payload, 40)), "Plat");
    EXPECT_EQ(texts.at(field<std::uint16_t>(system.payload, 48)), "host");
    EXPECT_EQ(texts.at(field<std::uint16_t>(system.payload, 58)), "x86_64");
    EXPECT_EQ(field<std::uint16_t>(system.payload, 60), field<std::uint16_t>(system.payload, 62));
    EXPECT_EQ(texts.at(field<std::uint16_t>(system.payload, 60)), "Linux");
    EXPECT_EQ(messages.size(), texts.size() + 1);
}

// Residency ticks become microseconds; a delta sample is named by its state;
// an event counts 1 for 1 microsecond.
TEST_F(BinaryWriterTest, SampleValuesByType) {
    addCpu();
    m_metadata.clockFreqMHz = 2400.0f;
    m_metadata.startTsc = 0;
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    pwr::EntityHandle* a = entity("A");
    const pwr::DataDescriptor* c0 = state("C0");
    pwr::Metric residency("Res", pwr::Metric::SampledResidency, "TAG", "F", m_metadata, pwr::Quantity::time());
    pwr::Metric delta("Cnt", pwr::Metric::SampledDelta, "TAG", "F", m_metadata, nullptr);
    pwr::Metric events("Ev", pwr::Metric::TracedEvent, "TAG", "F", m_metadata, nullptr);
    auto res = sample(a, 2400000UL, c0);
    auto count = sample(a, 7UL);
    auto event = sample(a, 1UL);
    ASSERT_EQ(residency.setData(4800000, res, 4800000), 0);
    ASSERT_EQ(delta.setData(4800000, count, 0), 0);
    ASSERT_EQ(events.setData(4800000, event, 0), 0);
    residency.finalize();
    delta.finalize();
    ASSERT_EQ(m_writer.fini(), 0);
    const std::vector<Message> messages = messagesOf(file(base() + ".hxbin"));
    const auto texts = textsOf(messages);
    std::map<std::uint32_t, Message> samples;
    for (const Message& message : ofType(messages, 4)) {
        ASSERT_EQ(message.payload.size(), 24u);
        samples[field<std::uint32_t>(message.payload, 12)] = message;
    }
    ASSERT_EQ(samples.size(), 3u);
    const Bytes& r = samples.at(tableOf(messages, "Res")).payload;
    EXPECT_NEAR(field<float>(r, 20), 1000.0f, 0.001f);
    EXPECT_EQ(field<float>(r, 8), 2000.0f);
    EXPECT_EQ(texts.at(field<std::uint16_t>(r, 16)), "A");
    EXPECT_NE(field<std::uint16_t>(r, 18), 0);
    const Bytes& d = samples.at(tableOf(messages, "Cnt")).payload;
    EXPECT_EQ(texts.at(field<std::uint16_t>(d, 16)), "");
    EXPECT_EQ(field<std::uint16_t>(d, 18), 0);
    EXPECT_EQ(field<float>(d, 20), 7.0f);
    const Bytes& e = samples.at(tableOf(messages, "Ev")).payload;
    EXPECT_EQ(field<float>(e, 8), 1.0f);
    EXPECT_EQ(field<float>(e, 20), 1.0f);
    // The residency's unit says what its values are: microseconds, not the ticks it was measured in.
    std::vector<std::string> units;
    for (const Message& message : ofType(messages, 3)) {
        if (field<std::uint32_t>(message.payload, 0) == tableOf(messages, "Res")) {
            units.push_back(texts.at(field<std::uint16_t>(message.payload, 12)));
        }
    }
    EXPECT_EQ(units, std::vector<std::string>{"us"});
    // The descriptor message names C0 through texts written before it.
    const std::vector<Message> descriptors = ofType(messages, 2);
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_EQ(texts.at(field<std::uint16_t>(descriptors[0].payload, 4)), "C0");
    EXPECT_EQ(texts.at(field<std::uint16_t>(descriptors[0].payload, 2)), "");
}

// Samples whose name, duration and table change from one to the next, and
// back: each carries its own, however the one before it looked.
TEST_F(BinaryWriterTest, SamplesTakeTheirOwnNameDurationAndTable) {
    m_metadata.clockFreqMHz = 1000.0f;
    m_metadata.startTsc = 0;
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    pwr::EntityHandle* a = entity("A");
    pwr::EntityHandle* b = entity("B");
    pwr::Metric power("P", pwr::Metric::SampledValue, "TAG", "F", m_metadata, pwr::Quantity::energy());
    pwr::Metric other("Q", pwr::Metric::SampledValue, "TAG", "F", m_metadata, pwr::Quantity::energy());
    // (metric, entity, duration in ticks): 1000 ticks are 1 microsecond.
    const struct {
        pwr::Metric* metric;
        pwr::EntityHandle* entity;
        std::uint64_t ticks;
    } rows[] = {{&power, a, 2000}, {&power, b, 2000}, {&power, a, 5000}, {&other, a, 5000}, {&power, a, 2000}};
    std::uint64_t time = 10000;
    for (const auto& row : rows) {
        auto value = sample(row.entity, 1.0);
        ASSERT_EQ(row.metric->setData(time, value, row.ticks), 0);
        row.metric->finalize();
        time += 10000;
    }
    ASSERT_EQ(m_writer.fini(), 0);
    const std::vector<Message> messages = messagesOf(file(base() + ".hxbin"));
    const auto texts = textsOf(messages);
    const std::vector<Message> samples = ofType(messages, 4);
    ASSERT_EQ(samples.size(), 5u);
    const char* names[] = {"A", "B", "A", "A", "A"};
    const float durations[] = {2.0f, 2.0f, 5.0f, 5.0f, 2.0f};
    // A sample's table id is its metric's id.
    const std::uint32_t tables[] = {power.getMetricContainerId(), power.getMetricContainerId(),
                                    power.getMetricContainerId(), other.getMetricContainerId(),
                                    power.getMetricContainerId()};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(texts.at(field<std::uint16_t>(samples[i].payload, 16)), names[i]) << i;
        EXPECT_EQ(field<float>(samples[i].payload, 8), durations[i]) << i;
        EXPECT_EQ(field<std::uint32_t>(samples[i].payload, 12), tables[i]) << i;
    }
    EXPECT_EQ(ofType(messages, 3).size(), 2u);
}

// A metric's table id, in its metadata and its samples, is the engine's id of
// the metric, also for metrics that deliver their samples in another order
// than they were made.
TEST_F(BinaryWriterTest, TableIdsAreTheMetricsIds) {
    addCpu();
    m_metadata.clockFreqMHz = 1000.0f;
    m_metadata.startTsc = 0;
    pwr::EntityHandle* a = entity("A");
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    pwr::Metric unused("U", pwr::Metric::SampledValue, "TAG", "F", m_metadata, nullptr);
    pwr::Metric power("P", pwr::Metric::SampledValue, "TAG", "F", m_metadata, pwr::Quantity::energy());
    pwr::Metric other("Q", pwr::Metric::SampledValue, "TAG", "F", m_metadata, nullptr);
    auto first = sample(a, 1.0);
    auto second = sample(a, 2.0);
    ASSERT_EQ(other.setData(1000, first, 1000), 0);
    ASSERT_EQ(power.setData(2000, second, 1000), 0);
    other.finalize();
    power.finalize();
    ASSERT_EQ(m_writer.fini(), 0);
    const std::vector<Message> messages = messagesOf(file(base() + ".hxbin"));
    EXPECT_EQ(tableOf(messages, "Q"), other.getMetricContainerId());
    EXPECT_EQ(tableOf(messages, "P"), power.getMetricContainerId());
    const std::vector<Message> samples = ofType(messages, 4);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(field<std::uint32_t>(samples[0].payload, 12), other.getMetricContainerId());
    EXPECT_EQ(field<std::uint32_t>(samples[1].payload, 12), power.getMetricContainerId());
}

// Pending bytes grow from small chunks to large ones; pieces of every size and
// room taken in place come back in order, across the chunk ends, and the large
// chunks go back to the cache for the next buffer.
TEST(BinaryWriterPendingBytes, BytesComeBackInOrderAcrossChunksAndLargeChunksAreReused) {
    hxwriters::BlockCache cache(8 * hxwriters::c_largePageSize);
    Bytes expected;
    std::vector<std::pair<const char*, std::size_t>> pieces;
    Bytes written;
    {
        BinaryWriter::Impl::PendingBytes pending(&cache);
        // 2.5 MiB: the 64 KiB chunk, the doubling ones up to 1 MiB (1984 KiB in all), then one of 2 MiB.
        for (std::size_t index = 0; expected.size() < (5u << 19); ++index) {
            const std::size_t size = index % 3 == 0 ? 27 : 1000 + expected.size() % 7000;
            const Bytes piece(size, static_cast<std::uint8_t>(index % 251));
            if (size == 27) {
                std::memcpy(pending.extend(size), piece.data(), size);
            } else {
                pending.append(piece);
            }
            expected.insert(expected.end(), piece.begin(), piece.end());
        }
        pending.addPieces(pieces);
        for (const auto& [data, size] : pieces) {
            written.insert(written.end(), data, data + size);
        }
    }
    EXPECT_TRUE(written == expected);
    const char* reused = cache.takeLarge().get();
    bool fromTheBuffer = false;
    for (const auto& piece : pieces) {
        fromTheBuffer = fromTheBuffer || piece.first == reused;
    }
    EXPECT_TRUE(fromTheBuffer);
}

// Continuous files are numbered per flush; a metric is described in the first
// file only; a later collection starts its indices afresh but goes on with the
// process's file numbers, so the first collection's files stay as they were.
TEST_F(BinaryWriterTest, ContinuousFiles) {
    addCpu();
    ASSERT_EQ(m_writer.init(base("run"), true), 0);
    pushSystem();
    pwr::EntityHandle* a = entity("A");
    pwr::Metric metric("M", pwr::Metric::SampledValue, "TAG", "F", m_metadata, nullptr);
    auto first = sample(a, 1.0);
    auto second = sample(a, 2.0);
    ASSERT_EQ(metric.setData(1100, first, 0), 0);
    ASSERT_EQ(metric.setData(1200, second, 0), 0);
    EXPECT_EQ(m_writer.flushContinuousResults(m_metadata), 1);
    metric.finalize();
    EXPECT_EQ(m_writer.flushContinuousResults(m_metadata), 1);
    EXPECT_EQ(m_writer.fini(), 0);
    EXPECT_FALSE(std::filesystem::exists(base("run") + ".hxbin"));
    const std::string bytes0 = readFile(numbered(base("run"), 0));
    const auto file0 = messagesOf(file(numbered(base("run"), 0)));
    const auto file1 = messagesOf(file(numbered(base("run"), 1)));
    EXPECT_EQ(ofType(file0, 3).size(), 1u);
    EXPECT_EQ(ofType(file1, 3).size(), 0u);
    EXPECT_EQ(ofType(file1, 0).size(), 0u);
    ASSERT_EQ(ofType(file0, 4).size(), 1u);
    ASSERT_EQ(ofType(file1, 4).size(), 1u);
    EXPECT_EQ(ofType(file1, 4)[0].payload.size(), 24u);
    EXPECT_EQ(field<std::uint16_t>(ofType(file0, 4)[0].payload, 16), field<std::uint16_t>(ofType(file1, 4)[0].payload, 16));
    EXPECT_EQ(field<std::uint32_t>(ofType(file0, 4)[0].payload, 12), field<std::uint32_t>(ofType(file1, 4)[0].payload, 12));
    EXPECT_EQ(field<float>(ofType(file1, 4)[0].payload, 20), 2.0f);
    EXPECT_EQ(ofType(file1, 1).size(), 1u);

    std::uint64_t time = 1300;
    for (const char* name : {"next", "run"}) {
        ASSERT_EQ(m_writer.init(base(name), true), 0);
        pushSystem();
        auto third = sample(a, 3.0);
        ASSERT_EQ(metric.setData(time, third, 0), 0);
        time += 100;
        metric.finalize();
        EXPECT_EQ(m_writer.flushContinuousResults(m_metadata), 1);
    }
    const auto next = messagesOf(file(numbered(base("next"), 2)));
    EXPECT_EQ(ofType(next, 3).size(), 1u);
    EXPECT_EQ(textsOf(next).at(1), "F");
    EXPECT_TRUE(std::filesystem::exists(numbered(base("run"), 3)));
    EXPECT_FALSE(std::filesystem::exists(numbered(base("next"), 0)));
    EXPECT_EQ(readFile(numbered(base("run"), 0)), bytes0);
}

// A text too long for the 16-bit length is cut to the longest that fits, so
// the messages after it stay readable.
TEST_F(BinaryWriterTest, OverlongTextKeepsTheFileReadable) {
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pwr::Metric metric("M", pwr::Metric::SampledValue, "TAG", "F", m_metadata, nullptr);
    auto value = sample(entity(std::string(70000, 'x')), 1.0);
    ASSERT_EQ(metric.setData(1000, value, 0), 0);
    metric.finalize();
    ASSERT_EQ(m_writer.fini(), 0);
    const auto messages = messagesOf(file(base() + ".hxbin"));
    const auto texts = textsOf(messages);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts.at(4), std::string(65531, 'x'));
    EXPECT_EQ(messages.back().type, 4);
}

// When the 16-bit indices run out, further texts are written as none instead
// of reusing index 0 or wrapping onto earlier ones.
TEST_F(BinaryWriterTest, TextIndicesDoNotWrap) {
    BinaryWriter::Impl impl(base(), false);
    for (unsigned i = 1; i <= 65535; ++i) {
        ASSERT_EQ(impl.getStringStoreIdx_i(std::to_string(i)), i);
    }
    takeLog();
    EXPECT_EQ(impl.getStringStoreIdx_i("one more"), 0);
    EXPECT_EQ(impl.getStringStoreIdx_i("1"), 1);
    EXPECT_NE(takeLog().find("ran out of text indices"), std::string::npos);
    ASSERT_EQ(impl.flushResults_i(nullptr, false), 0);
    EXPECT_EQ(textsOf(messagesOf(file(base() + ".hxbin"))).size(), 65535u);
}

// A metric with more declared values than its description's 16-bit length can
// hold is described with those that fit; the file stays readable.
TEST_F(BinaryWriterTest, OversizedDescriptionKeepsTheFileReadable) {
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pwr::Metric metric("M", pwr::Metric::SampledValue, "TAG", "F", m_metadata, nullptr);
    std::vector<pwr::Data> values;
    for (int i = 0; i < 33000; ++i) {
        values.emplace_back(static_cast<double>(i));
    }
    ASSERT_EQ(metric.setFiniteSetValues(values), 0);
    auto value = sample(entity("A"), 1.0);
    ASSERT_EQ(metric.setData(1000, value, 0), 0);
    metric.finalize();
    ASSERT_EQ(m_writer.fini(), 0);
    const auto descriptions = ofType(messagesOf(file(base() + ".hxbin")), 3);
    ASSERT_EQ(descriptions.size(), 1u);
    EXPECT_EQ(field<std::uint16_t>(descriptions[0].payload, 18), 32757u);
    EXPECT_EQ(descriptions[0].payload.size(), 20u + 2u * 32757u);
}

TEST_F(BinaryWriterTest, UnwritableFileIsReported) {
    ASSERT_EQ(m_writer.init((m_dir / "missing" / "out").string(), false), 0);
    takeLog();
    EXPECT_EQ(m_writer.fini(), 1);
    EXPECT_NE(takeLog().find("ERROR: Unable to write"), std::string::npos);
    // In continuous mode the flush fails and what was pending goes into the next file.
    addCpu();
    ASSERT_EQ(m_writer.init((m_dir / "missing" / "out").string(), true), 0);
    pushSystem();
    pwr::Metric metric("M", pwr::Metric::SampledValue, "TAG", "F", m_metadata, nullptr);
    auto value = sample(entity("A"), 1.0);
    ASSERT_EQ(metric.setData(1100, value, 0), 0);
    metric.finalize();
    EXPECT_EQ(m_writer.flushContinuousResults(m_metadata), 0);
    std::filesystem::create_directories(m_dir / "missing");
    EXPECT_EQ(m_writer.flushContinuousResults(m_metadata), 1);
    const auto messages = messagesOf(file(numbered((m_dir / "missing" / "out").string(), 0)));
    EXPECT_EQ(ofType(messages, 1).size(), 1u);
    EXPECT_EQ(ofType(messages, 3).size(), 1u);
    EXPECT_EQ(ofType(messages, 4).size(), 1u);
    EXPECT_EQ(textsOf(messages).at(1), "F");
}

}  // namespace
