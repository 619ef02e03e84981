// The data-callback writer: one bundle per flush with records, descriptions
// registered once per metric, delivery in order from its own thread, a
// throwing callback, stop and restart, and a stop with bundles still queued.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/test_loggers.h"
#include "collector/data_callback_writer.h"
#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "data/unique_id.h"
#include "entity/entity_handle.h"
#include "messages/data_element.h"
#include "system/system_metadata.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kHalvorixIds = 0x54B46B5600000000ull;

struct Registry : collector_api::IMetricDescriptionRegistry {
  std::vector<MetricDescriptionRecord> registered;
  int Register(const MetricDescriptionRecord& description) override {
    registered.push_back(description);
    return 0;
  }
};

// What the callback saw, with a wait for a number of bundles.
struct Sink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<MetricRecord>> bundles;
  int throwsLeft = 0;
  std::promise<void>* gate = nullptr;  // the first delivery waits for it

  static void Callback(_qvlDataBundle* bundle, void* userData) {
    auto* sink = static_cast<Sink*>(userData);
    if (sink->gate != nullptr) {
      std::promise<void>* gate = std::exchange(sink->gate, nullptr);
      gate->get_future().wait();
    }
    std::lock_guard<std::mutex> lock(sink->mutex);
    EXPECT_EQ(bundle->count, bundle->records.size());
    sink->bundles.push_back(bundle->records);
    sink->changed.notify_all();
    if (sink->throwsLeft > 0) {
      --sink->throwsLeft;
      throw std::runtime_error("application failure");
    }
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return bundles.size() >= count; });
  }
};

class DataCallbackWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    pwr::UniqueId::initialize();
    m_core = pwr::EntityHandle::create("Core_0", nullptr);
    m_cores = {m_core};
  }
  void TearDown() override { pwr::UniqueId::destroy(); }

  // One metric message with `count` elements of values 0, 1, ..., one a core (Core_0, Core_1, ...).
  int Write(DataCallbackWriter& writer, const std::string& name, size_t count, const pwr::Quantity* quantity) {
    std::vector<std::unique_ptr<pwr::DataElement>> owned;
    std::vector<pwr::DataElement*> elements;
    for (size_t i = 0; i < count; ++i) {
      if (i == m_cores.size()) m_cores.push_back(pwr::EntityHandle::create("Core_" + std::to_string(i), nullptr));
      owned.push_back(std::make_unique<pwr::DataElement>(m_cores[i], nullptr));
      owned.back()->setValue(static_cast<double>(i));
      elements.push_back(owned.back().get());
    }
    QvlWriter::MetricView view;
    view.name = name;
    view.type = pwr::Metric::SampledValue;
    view.quantity = quantity;
    view.timestamp = QvlWriter::GetTimestampInTicks();
    view.elements = &elements;
    return writer.ConvertMetric(view);
  }

  // One sample of metric `name` on Core_0 that ends at `endNs` and lasts `durationNs`.
  void Sample(DataCallbackWriter& writer, pwr::Metric::MetricType type, double value, uint64_t endNs,
              uint64_t durationNs, const std::string& name = "m") {
    pwr::DataElement element(m_core, nullptr);
    element.setValue(value);
    element.setDuration_i(durationNs);
    std::vector<pwr::DataElement*> elements{&element};
    QvlWriter::MetricView view;
    view.name = name;
    view.type = type;
    view.quantity = pwr::Quantity::time();
    view.timestamp = endNs;
    view.elements = &elements;
    ASSERT_EQ(writer.ConvertMetric(view), 0);
  }

  hxtest::ScopedEnvironment m_env{2};
  const pwr::EntityHandle* m_core = nullptr;
  std::vector<const pwr::EntityHandle*> m_cores;
  pwr::SystemMetadata m_system;
  Registry m_registry;
  Sink m_sink;
};

TEST_F(DataCallbackWriterTest, FlushesBecomeBundlesInOrderAndEmptyFlushesMakeNone) {
  DataCallbackWriter writer;
  writer.SetDataCallback(&Sink::Callback, &m_sink, &m_registry);
  EXPECT_NE(writer.flushContinuousResults(m_system), 0);  // nothing pending: no bundle
  Write(writer, "a", 3, pwr::Quantity::frequency());
  EXPECT_NE(writer.flushContinuousResults(m_system), 0);
  Write(writer, "a", 3, pwr::Quantity::frequency());
  Write(writer, "b", 2, pwr::Quantity::power());
  EXPECT_NE(writer.flushContinuousResults(m_system), 0);
  ASSERT_TRUE(m_sink.WaitFor(2));
  writer.fini();
  ASSERT_EQ(m_sink.bundles.size(), 2u);
  EXPECT_EQ(m_sink.bundles[0].size(), 3u);
  EXPECT_EQ(m_sink.bundles[1].size(), 5u);
  EXPECT_EQ(m_sink.bundles[1][0].id, kHalvorixIds | 0);
  EXPECT_EQ(m_sink.bundles[1][4].id, kHalvorixIds | 4);
  EXPECT_EQ(m_sink.bundles[1][4].value, 1.0);
  // Each metric of each core is described once, when it first appears.
  ASSERT_EQ(m_registry.registered.size(), 5u);
  EXPECT_EQ(m_registry.registered[0].id, kHalvorixIds | 0);
  EXPECT_EQ(m_registry.registered[3].name, "b");
  EXPECT_EQ(m_registry.registered[3].unit, "mW");
}

// Time stamps in ticks are the records' nanoseconds.
struct PinnedWriter : DataCallbackWriter {
  PinnedWriter() { SetTimeReference(0, 0); }
};

// One sample of Core_0 with a duration.
struct SampleCase {
  pwr::Metric::MetricType type;
  double value;
  uint64_t endNs;
  uint64_t durationNs;
};

struct CombinationCase {
  const char* label;
  std::vector<SampleCase> period;
  std::vector<MetricRecord> delivered;  // ids relative to the first halvorix id
  uint32_t periodUs = 0;                // the collection's period
};

class PeriodSamples : public DataCallbackWriterTest, public testing::WithParamInterface<CombinationCase> {};

// The samples of one accumulated series in a period (a package's residency
// sampled at each of its processors) are one record over the period; every
// other sample is a record of its own.
TEST_P(PeriodSamples, BecomeRecordsOfThePeriod) {
  m_system.continuousQuantumUs = GetParam().periodUs;
  PinnedWriter writer;
  writer.SetDataCallback(&Sink::Callback, &m_sink, &m_registry);
  for (const SampleCase& sample : GetParam().period) {
    Sample(writer, sample.type, sample.value, sample.endNs, sample.durationNs);
  }
  writer.flushContinuousResults(m_system);
  ASSERT_TRUE(m_sink.WaitFor(1));
  writer.fini();
  ASSERT_EQ(m_sink.bundles[0].size(), GetParam().delivered.size());
  for (size_t i = 0; i < GetParam().delivered.size(); ++i) {
    const MetricRecord& got = m_sink.bundles[0][i];
    const MetricRecord& want = GetParam().delivered[i];
    EXPECT_EQ(got.id, kHalvorixIds | want.id) << i;
    EXPECT_EQ(got.timestamp, want.timestamp) << i;
    EXPECT_EQ(got.duration, want.duration) << i;
    EXPECT_DOUBLE_EQ(got.value, want.value) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeriodSamples,
    testing::Values(
        // 300 ms of a 1 s sample and 4 us of a 12 us one: 300.004 ms over 1.000012 s.
        CombinationCase{"residenciesAddUp",
                        {{pwr::Metric::SampledResidency, 300e6, 1000000000, 1000000000},
                         {pwr::Metric::SampledResidency, 4e3, 1000012000, 12000}},
                        {{0, 1000012000, 1000012000, 300.004e6}}},
        // 2000 MHz for 1 s and 1000 MHz for 0.25 s: two records as they came.
        CombinationCase{"levelsStayApart",
                        {{pwr::Metric::SampledValue, 2000, 1000000000, 1000000000},
                         {pwr::Metric::SampledValue, 1000, 1250000000, 250000000}},
                        {{0, 1000000000, 1000000000, 2000}, {0, 1250000000, 250000000, 1000}}},
        // 600 us of a 1,000 us period: delivered in its own period.
        CombinationCase{"aRecordOverMoreThanHalfAPeriodStaysInIt",
                        {{pwr::Metric::SampledResidency, 100e3, 400000, 400000},
                         {pwr::Metric::SampledResidency, 50e3, 600000, 200000}},
                        {{0, 600000, 600000, 150e3}},
                        1000},
        // 4 us of a 1,000 us period: delivered in its own period too.
        CombinationCase{"aRecordOverLessThanHalfAPeriodStaysInIt",
                        {{pwr::Metric::SampledResidency, 4e3, 1004000, 4000}},
                        {{0, 1004000, 4000, 4e3}},
                        1000},
        // A counter's deltas add up: 480,000 ticks over 200 us and 1,400 over 0.6 us.
        CombinationCase{"counterDeltasAddUp",
                        {{pwr::Metric::SampledDelta, 480e3, 200000, 200000},
                         {pwr::Metric::SampledDelta, 1400, 200600, 600}},
                        {{0, 200600, 200600, 481400}}},
        // Traced events cover no time: each stays as it came.
        CombinationCase{"eventsStayApart",
                        {{pwr::Metric::TracedEvent, 5, 1000, 0}, {pwr::Metric::TracedEvent, 7, 2000, 0}},
                        {{0, 1000, 0, 1}, {0, 2000, 0, 1}}},
        // Readings at an instant (a register's setting or status) cover no time: each stays as it came.
        CombinationCase{"readingsAtAnInstantStayApart",
                        {{pwr::Metric::SampledValue, 5, 1000, 0},
                         {pwr::Metric::SampledValue, 7, 2000, 0},
                         {pwr::Metric::SampledValue, 9, 4000, 0}},
                        {{0, 1000, 0, 5}, {0, 2000, 0, 7}, {0, 4000, 0, 9}}}),
    [](const testing::TestParamInfo<CombinationCase>& info) { return std::string(info.param.label); });

// A state of a declared set is its place in the set, one record per sample:
// "Reason" for 0.25 s is 1, then "Not Reason" for 0.75 s is 0.
TEST_F(DataCallbackWriterTest, StatesOfADeclaredSetAreRecordedByTheirPlace) {
  PinnedWriter writer;
  writer.SetDataCallback(&Sink::Callback, &m_sink, &m_registry);
  const pwr::DataDescriptor* notReason = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Not Reason", ""));
  const pwr::DataDescriptor* reason = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Reason", ""));
  const std::vector<pwr::Data> states{pwr::Data(*notReason), pwr::Data(*reason)};
  for (const auto& [state, endNs, durationNs] :
       {std::tuple{reason, 250000000ull, 250000000ull}, std::tuple{notReason, 1000000000ull, 750000000ull}}) {
    pwr::DataElement element(m_core, nullptr);
    element.setValue(*state);
    element.setDuration_i(durationNs);
    std::vector<pwr::DataElement*> elements{&element};
    QvlWriter::MetricView view;
    view.name = "m";
    view.quantity = pwr::Quantity::time();
    view.timestamp = endNs;
    view.elements = &elements;
    view.states = &states;
    ASSERT_EQ(writer.ConvertMetric(view), 0);
  }
  writer.flushContinuousResults(m_system);
  ASSERT_TRUE(m_sink.WaitFor(1));
  writer.fini();
  ASSERT_EQ(m_sink.bundles[0].size(), 2u);
  EXPECT_EQ(m_sink.bundles[0][0].duration, 250000000u);
  EXPECT_DOUBLE_EQ(m_sink.bundles[0][0].value, 1.0);
  EXPECT_EQ(m_sink.bundles[0][1].duration, 750000000u);
  EXPECT_DOUBLE_EQ(m_sink.bundles[0][1].value, 0.0);
}

TEST_F(DataCallbackWriterTest, EachPeriodCombinesOnlyItsOwnSamples) {
  DataCallbackWriter writer;
  writer.SetDataCallback(&Sink::Callback, &m_sink, &m_registry);
  uint64_t endNs = 0;
  for (uint64_t period = 1; period <= 2; ++period) {
    for (double value : {10.0, 1.0}) {
      endNs += 1000;
      Sample(writer, pwr::Metric::SampledResidency, value * static_cast<double>(period), endNs, 1000);
    }
    writer.flushContinuousResults(m_system);
  }
  ASSERT_TRUE(m_sink.WaitFor(2));
  writer.fini();
  ASSERT_EQ(m_sink.bundles.size(), 2u);
  ASSERT_EQ(m_sink.bundles[1].size(), 1u);
  EXPECT_EQ(m_sink.bundles[1][0].value, 22.0);
  EXPECT_EQ(m_sink.bundles[1][0].duration, 2000u);
}

// The period's fetch fell between a core's poll sample and the context switch's
// right after it: the 12 us rest goes out with its own period, each period's
// records with their period.
TEST_F(DataCallbackWriterTest, ARestShorterThanHalfAPeriodGoesOutWithItsPeriod) {
  m_system.continuousQuantumUs = 1000;  // half a period: 500 us
  PinnedWriter writer;
  writer.SetDataCallback(&Sink::Callback, &m_sink, &m_registry);
  const auto sample = [&](double value, uint64_t endNs, uint64_t durationNs) {
    Sample(writer, pwr::Metric::SampledResidency, value, endNs, durationNs);
  };
  sample(300, 1000000, 1000000);
  sample(4, 1012000, 12000);
  writer.flushContinuousResults(m_system);
  sample(2, 1024000, 12000);
  writer.flushContinuousResults(m_system);
  sample(900, 2012000, 988000);
  writer.flushContinuousResults(m_system);
  ASSERT_TRUE(m_sink.WaitFor(3));
  writer.fini();
  ASSERT_EQ(m_sink.bundles.size(), 3u);
  const std::vector<std::pair<double, uint64_t>> delivered = {{304.0, 1012000}, {2.0, 12000}, {900.0, 988000}};
  for (size_t i = 0; i < delivered.size(); ++i) {
    ASSERT_EQ(m_sink.bundles[i].size(), 1u) << i;
    EXPECT_EQ(m_sink.bundles[i][0].value, delivered[i].first) << i;
    EXPECT_EQ(m_sink.bundles[i][0].duration, delivered[i].second) << i;
  }
}

// A residency sample of one metric, the period it was flushed in.
struct Slice {
  const char* name;
  double value;
  uint64_t endNs;
  uint64_t durationNs;
};

struct SliverCase {
  const char* label;
  // The samples of each period; every period but the last is flushed as an ordinary one.
  std::vector<std::vector<Slice>> periods;
  // Whether the last period is flushed (else the collection's stop, fini, delivers it).
  bool lastFlushed;
  // The records of each delivered bundle.
  std::vector<std::vector<Slice>> delivered;
};

void PrintTo(const SliverCase& c, std::ostream* out) { *out << c.label; }

class Slivers : public DataCallbackWriterTest, public testing::WithParamInterface<SliverCase> {};

// A record shorter than half a period at a period's end (a core's sample a few
// microseconds after the period's poll, or a state it held only that long) is
// delivered with its period, as every record is: never held back, joined to a
// later record or dropped. Periods of 1 ms.
TEST_P(Slivers, GoOutWithTheirPeriod) {
  m_system.continuousQuantumUs = 1000;
  PinnedWriter writer;
  writer.SetDataCallback(&Sink::Callback, &m_sink, &m_registry);
  const SliverCase& c = GetParam();
  for (size_t i = 0; i < c.periods.size(); ++i) {
    for (const Slice& slice : c.periods[i]) {
      Sample(writer, pwr::Metric::SampledResidency, slice.value, slice.endNs, slice.durationNs, slice.name);
    }
    const bool last = i + 1 == c.periods.size();
    if (!last || c.lastFlushed) writer.flushContinuousResults(m_system);
  }
  writer.fini();
  std::map<uint64_t, std::string> names;
  for (const MetricDescriptionRecord& description : m_registry.registered) names[description.id] = description.name;
  ASSERT_EQ(m_sink.bundles.size(), c.delivered.size());
  for (size_t b = 0; b < c.delivered.size(); ++b) {
    SCOPED_TRACE("bundle " + std::to_string(b));
    std::map<std::string, MetricRecord> got;
    for (const MetricRecord& record : m_sink.bundles[b]) EXPECT_TRUE(got.emplace(names[record.id], record).second);
    ASSERT_EQ(got.size(), c.delivered[b].size());
    for (const Slice& want : c.delivered[b]) {
      SCOPED_TRACE(want.name);
      ASSERT_EQ(got.count(want.name), 1u);
      EXPECT_EQ(got[want.name].timestamp, want.endNs);
      EXPECT_EQ(got[want.name].duration, want.durationNs);
      EXPECT_DOUBLE_EQ(got[want.name].value, want.value);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Slivers,
    testing::Values(
        // "p3" held 4 us after the first period's poll and never again: delivered with that period.
        SliverCase{"aSliverItsSeriesDoesNotGoOnFromIsDelivered",
                   {{{"p4", 300e3, 1000000, 1000000}, {"p3", 4e3, 1004000, 4000}},
                    {{"p4", 298e3, 2000000, 996000}},
                    {{"p4", 90e3, 2300000, 300000}}},
                   true,
                   {{{"p4", 300e3, 1000000, 1000000}, {"p3", 4e3, 1004000, 4000}},
                    {{"p4", 298e3, 2000000, 996000}},
                    {{"p4", 90e3, 2300000, 300000}}}},
        // The next record of the sliver's series goes on from it in the next period: each has its own.
        SliverCase{"aSliverStaysApartFromTheRecordThatGoesOnFromIt",
                   {{{"m", 300e3, 1000000, 1000000}, {"n", 4e3, 1004000, 4000}},
                    {{"m", 298e3, 2000000, 996000}, {"n", 600e3, 2000000, 996000}}},
                   true,
                   {{{"m", 300e3, 1000000, 1000000}, {"n", 4e3, 1004000, 4000}},
                    {{"m", 298e3, 2000000, 996000}, {"n", 600e3, 2000000, 996000}}}},
        // A collection that ends without its last flush: its stop delivers what was written since.
        SliverCase{"theStopDeliversWhatTheLastFlushLeft",
                   {{{"m", 300e3, 1000000, 1000000}, {"n", 4e3, 1004000, 4000}}, {{"m", 10e3, 1100000, 100000}}},
                   false,
                   {{{"m", 300e3, 1000000, 1000000}, {"n", 4e3, 1004000, 4000}}, {{"m", 10e3, 1100000, 100000}}}}),
    [](const testing::TestParamInfo<SliverCase>& info) { return std::string(info.param.label); });

TEST_F(DataCallbackWriterTest, WithoutCallbackFlushDiscardsAndNullCallbackStartsNothing) {
  DataCallbackWriter writer;
  writer.SetDataCallback(nullptr, &m_sink, &m_registry);
  Write(writer, "a", 2, nullptr);
  EXPECT_NE(writer.flushContinuousResults(m_system), 0);
  writer.SetDataCallback(&Sink::Callback, &m_sink, &m_registry);
  Write(writer, "a", 1, nullptr);
  writer.flushContinuousResults(m_system);
  ASSERT_TRUE(m_sink.WaitFor(1));
  writer.fini();
  ASSERT_EQ(m_sink.bundles.size(), 1u);
  EXPECT_EQ(m_sink.bundles[0].size(), 1u);  // the records flushed without a callback are gone
  EXPECT_TRUE(m_registry.registered.empty());  // described while no registry was there; not offered again
}

TEST_F(DataCallbackWriterTest, AThrowingCallbackDoesNotStopLaterDeliveries) {
  m_sink.throwsLeft = 1;
  DataCallbackWriter writer;
  writer.SetDataCallback(&Sink::Callback, &m_sink, &m_registry);
  Write(writer, "a", 1, nullptr);
  writer.flushContinuousResults(m_system);
  Write(writer, "a", 2, nullptr);
  writer.flushContinuousResults(m_system);
  ASSERT_TRUE(m_sink.WaitFor(2));
  writer.fini();
  EXPECT_EQ(m_sink.bundles[1].size(), 2u);
}

TEST_F(DataCallbackWriterTest, SecondSetKeepsTheFirstAndFiniThenSetRestartsDelivery) {
  Sink other;
  DataCallbackWriter writer;
  writer.SetDataCallback(&Sink::Callback, &m_sink, &m_registry);
  writer.SetDataCallback(&Sink::Callback, &other, nullptr);
  Write(writer, "a", 1, nullptr);
  writer.flushContinuousResults(m_system);
  ASSERT_TRUE(m_sink.WaitFor(1));
  writer.fini();
  EXPECT_TRUE(other.bundles.empty());

  writer.GetMetricIdCreator().Reset();
  Registry fresh;
  writer.SetDataCallback(&Sink::Callback, &other, &fresh);
  Write(writer, "a", 1, nullptr);
  writer.flushContinuousResults(m_system);
  ASSERT_TRUE(other.WaitFor(1));
  writer.fini();
  EXPECT_EQ(other.bundles[0][0].id, kHalvorixIds | 0);
  ASSERT_EQ(fresh.registered.size(), 1u);  // a new collection describes its metrics again
}

TEST_F(DataCallbackWriterTest, StopDeliversTheBundlesStillQueuedBeforeItReturns) {
  std::promise<void> gate;
  m_sink.gate = &gate;
  auto writer = std::make_unique<DataCallbackWriter>();
  writer->SetDataCallback(&Sink::Callback, &m_sink, &m_registry);
  for (int i = 0; i < 3; ++i) {
    Write(*writer, "a", 1, nullptr);
    writer->flushContinuousResults(m_system);
  }
  // The first bundle may be held in the callback while fini runs: fini waits for
  // it and delivers the others still queued before it returns.
  auto finished = std::async(std::launch::async, [&] { return writer->fini(); });
  gate.set_value();
  EXPECT_EQ(finished.get(), 0);
  EXPECT_EQ(m_sink.bundles.size(), 3u);
  writer.reset();
}

TEST_F(DataCallbackWriterTest, RepeatedStartStopNeverHangs) {
  // A stop request arriving while the delivery thread is about to wait must wake
  // it. Every stop succeeds, what is delivered comes whole, and the writer still
  // delivers afterwards.
  DataCallbackWriter writer;
  for (int i = 0; i < 200; ++i) {
    writer.SetDataCallback(&Sink::Callback, &m_sink, &m_registry);
    if (i % 2 == 0) {
      Write(writer, "a", 1, nullptr);
      writer.flushContinuousResults(m_system);
    }
    ASSERT_EQ(writer.fini(), 0) << i;
  }
  const size_t delivered = m_sink.bundles.size();
  EXPECT_EQ(delivered, 100u);
  for (const auto& bundle : m_sink.bundles) EXPECT_EQ(bundle.size(), 1u);
  writer.SetDataCallback(&Sink::Callback, &m_sink, &m_registry);
  Write(writer, "a", 2, nullptr);
  writer.flushContinuousResults(m_system);
  ASSERT_TRUE(m_sink.WaitFor(delivered + 1));
  EXPECT_EQ(writer.fini(), 0);
  EXPECT_EQ(m_sink.bundles.back().size(), 2u);
}

// Records written but not flushed before a stop belong to that collection only:
// the stop delivers them, the next collection does not.
TEST_F(DataCallbackWriterTest, RecordsNotFlushedBeforeAStopAreDeliveredByItNotLater) {
  DataCallbackWriter writer;
  writer.SetDataCallback(&Sink::Callback, &m_sink, &m_registry);
  Write(writer, "a", 3, nullptr);
  EXPECT_EQ(writer.fini(), 0);
  ASSERT_EQ(m_sink.bundles.size(), 1u);
  EXPECT_EQ(m_sink.bundles[0].size(), 3u);
  writer.SetDataCallback(&Sink::Callback, &m_sink, &m_registry);
  Write(writer, "b", 1, nullptr);
  EXPECT_NE(writer.flushContinuousResults(m_system), 0);
  ASSERT_TRUE(m_sink.WaitFor(2));
  EXPECT_EQ(writer.fini(), 0);
  ASSERT_EQ(m_sink.bundles.size(), 2u);
  ASSERT_EQ(m_sink.bundles[1].size(), 1u);
  EXPECT_EQ(m_sink.bundles[1][0].value, 0.0);
}

}  // namespace
