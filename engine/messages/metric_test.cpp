/*
 * Checks which samples a metric accepts, how it forms points from them and which durations it
 * reports. Tests feed setData() and compare its result, the text lines the fixture's writer
 * received and the warnings logged. Sampled types gather the samples of one timestamp and hand
 * them on when a later timestamp, a push of pending points or finalize() comes, so those tests
 * finalize before reading the last point; traced types hand on each sample at once. The log builds
 * up until takeLog() fetches it, so a call whose result is ignored drops messages from the steps
 * before.
 */
#include "messages/metric.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "messages/sampled_delta_accumulator.h"
#include "messages/table_message.h"
#include "messages/testing/metrics_fixture.h"
#include "writer/writer_stream.h"

namespace pwr {
namespace {

// As a duration this is not taken as a length: TracedValueTransition falls back to the elapsed
// time, and SampledValue reports 0.
constexpr std::uint64_t c_none = std::numeric_limits<std::uint64_t>::max();

class MetricTest : public hxtest::MetricsFixture {
protected:
    // Stores the value as an unsigned integer, the type residency metrics insist on for clock
    // ticks; a test that needs a real value or none builds its element by hand.
    DataElement element(const EntityHandle* e, unsigned long value, const DataDescriptor* d = nullptr) {
        DataElement sample(e, d);
        sample.setValue(value);
        return sample;
    }
    const DataDescriptor* state(const std::string& name) {
        return DataDescriptor::create(DataDescriptorBuilder(name, ""));
    }
    // The metric-data lines the writer received.
    std::string points() const {
        std::string text;
        for (const auto& line : m_writer.lines) {
            // rfind() with start position 0 can match only at the beginning, so this is a prefix
            // test. It leaves out other lines the writer records, such as those starting with
            // "container".
            if (line.rfind("point ", 0) == 0) {
                text += line + "\n";
            }
        }
        return text;
    }
};

TEST_F(MetricTest, SampledPointsGroupOneTimestamp) {
    Metric metric("V", Metric::SampledValue, "c", "f", m_metadata, nullptr);
    EntityHandle* a = entity("A");
    EntityHandle* b = entity("B");
    auto s1 = element(a, 1);
    auto s2 = element(b, 2);
    auto s3 = element(a, 3);
    EXPECT_EQ(metric.setData(100, s1, 0), 0);
    EXPECT_EQ(metric.setData(100, s2, 0), 0);
    EXPECT_EQ(points(), "");
    EXPECT_EQ(metric.setData(200, s3, 0), 0);
    // A line gives the metric, the timestamp and, for each sample, the value with its duration in
    // parentheses. The duration passed was 0, so the metric used the elapsed time: 100 for a first
    // sample at 100, and 200 - 100 = 100 for A's second.
    EXPECT_EQ(points(), "point V @100: A=1(100) B=2(100)\n");
    EXPECT_EQ(metric.finalize(), 0);
    EXPECT_EQ(points(), "point V @100: A=1(100) B=2(100)\npoint V @200: A=3(100)\n");
}

// A continuous period ends with the stream asking every metric of its run for
// the point it is still gathering: the period's last samples reach the writers
// in that period.
TEST_F(MetricTest, APendingPointIsHandedOnWhenTheStreamAsksForIt) {
    Metric metric("V", Metric::SampledValue, "c", "f", m_metadata, nullptr);
    EntityHandle* a = entity("A");
    auto s1 = element(a, 1);
    auto s2 = element(a, 2);
    EXPECT_EQ(metric.setData(100, s1, 0), 0);
    EXPECT_EQ(points(), "");
    // Takes the route through the stream rather than calling the metric, so it also shows that the
    // metric registered itself with the stream.
    m_stream.pushPendingPoints();
    EXPECT_EQ(points(), "point V @100: A=1(100)\n");
    m_stream.pushPendingPoints();  // nothing gathered since: nothing more
    // The push did not close the metric: it still accepts later timestamps, and the point at 200
    // holds only the new sample.
    EXPECT_EQ(metric.setData(200, s2, 0), 0);
    EXPECT_EQ(metric.finalize(), 0);
    EXPECT_EQ(points(), "point V @100: A=1(100)\npoint V @200: A=2(100)\n");
}

// A plug-in that keeps a metric past its collection: the next collection's
// writers never see its data, and nothing touches the stream that went.
TEST_F(MetricTest, AMetricWhoseStreamIsGoneRefusesItsData) {
    // Held by pointer so that the test can destroy the stream while the metric lives on.
    auto stream = std::make_unique<WriterStream>(&m_registry, std::set<TableClass>{});
    m_env.writerStream = stream.get();
    Metric metric("V", Metric::SampledValue, "c", "f", m_metadata, nullptr);
    // The metric stays tied to the stream it was constructed with, so putting the fixture's stream
    // back must not give it a new target.
    m_env.writerStream = &m_stream;
    EntityHandle* a = entity("A");
    auto s1 = element(a, 1);
    stream.reset();
    EXPECT_EQ(metric.setData(100, s1, 0), 1);
    // With no sample accepted there is nothing pending, so this succeeds, while setData() and
    // finalize() report failure.
    EXPECT_EQ(metric.pushPendingPoint(), 0);
    EXPECT_EQ(metric.finalize(), 1);
    EXPECT_EQ(points(), "");
}

TEST_F(MetricTest, DurationsOfTracedAndSampledMetrics) {
    struct Case {
        Metric::MetricType type;
        std::uint64_t duration;
        const char* expected;
    };
    // Samples come at 10 and 25. A traced transition lasts from the previous sample, counted from
    // 0 for the first, which gives 10 and 25 - 10 = 15. An explicit length is reported as given: 4
    // for the event and 5 for the delta.
    const Case cases[] = {
        {Metric::TracedValueTransition, 0, "point T @10: A=1(10)\npoint T @25: A=1(15)\n"},
        {Metric::TracedValueTransition, c_none, "point T @10: A=1(10)\npoint T @25: A=1(15)\n"},
        {Metric::TracedEvent, 4, "point T @10: A=1(4)\npoint T @25: A=1(4)\n"},
        {Metric::SampledValue, c_none, "point T @10: A=1(0)\npoint T @25: A=1(0)\n"},
        {Metric::SampledDelta, 5, "point T @10: A=1(5)\npoint T @25: A=1(5)\n"},
    };
    for (const Case& c : cases) {
        // The writer belongs to the fixture and is shared by all cases, so lines of the previous
        // case must go. The metric is new each time, which lets the timestamps start again at 10.
        m_writer.lines.clear();
        Metric metric("T", c.type, "c", "f", m_metadata, nullptr);
        EntityHandle* a = entity("A");
        auto first = element(a, 1);
        auto second = element(a, 1);
        EXPECT_EQ(metric.setData(10, first, c.duration), 0);
        EXPECT_EQ(metric.setData(25, second, c.duration), 0);
        metric.finalize();
        EXPECT_EQ(points(), c.expected) << static_cast<int>(c.type);
    }
}

// A traced point hands the caller's own element on: described for the writers
// for the push only, and gone from the point once pushed.
TEST_F(MetricTest, ATracedPointDescribesTheCallersElementForThePushOnly) {
    Metric metric("T", Metric::TracedValueTransition, "c", "f", m_metadata, nullptr);
    EntityHandle* a = entity("A");
    const DataDescriptor* on = state("On");
    auto plain = element(a, 1);
    auto described = element(a, 2, on);
    EXPECT_EQ(metric.setData(10, plain, 0), 0);
    EXPECT_EQ(metric.setData(25, described, 0), 0);
    // Refused because the pair of A and no descriptor was last sampled at 10; the sample at 25
    // belongs to the pair A/On. The refusal leaves that last timestamp alone, so the next sample
    // gets 40 - 10 = 30.
    EXPECT_EQ(metric.setData(10, plain, 0), 1);
    EXPECT_EQ(metric.setData(40, plain, 0), 0);
    EXPECT_EQ(points(), "point T @10: A=1(10)\npoint T @25: A/On=2(25)\npoint T @40: A=1(30)\n");
    // Three descriptors for four calls: the refused sample never reached the writer.
    ASSERT_EQ(m_writer.pointDescriptors.size(), 3u);
    ASSERT_NE(m_writer.pointDescriptors[0], nullptr);
    // An element without a descriptor goes to the writer under one named after the metric, and the
    // same object serves again for the third point.
    EXPECT_EQ(m_writer.pointDescriptors[0]->getName(), "T");
    EXPECT_EQ(m_writer.pointDescriptors[1], on);
    EXPECT_EQ(m_writer.pointDescriptors[2], m_writer.pointDescriptors[0]);
    // The substitute was taken off again after the push, so the caller's element has no
    // descriptor, as before.
    EXPECT_EQ(plain.draloDescriptor_i(), nullptr);
    EXPECT_EQ(described.draloDescriptor_i(), on);
    // The duration, unlike the descriptor, stays in the caller's element after the push.
    EXPECT_EQ(plain.getDuration(), 30u);
}

TEST_F(MetricTest, RefusedSamples) {
    Metric residency("R", Metric::SampledResidency, "c", "f", m_metadata, Quantity::time());
    Metric value("V", Metric::SampledValue, "c", "f", m_metadata, nullptr);
    EntityHandle* a = entity("A");
    const DataDescriptor* c0 = state("C0");
    DataElement noValue(a, nullptr);
    DataElement noEntity(nullptr, nullptr);
    noEntity.setValue(1UL);
    DataElement realTicks(a, c0);
    realTicks.setValue(1.5);
    auto plain = element(a, 1);
    auto later = element(a, 1);
    auto tooLong = element(a, 1);
    struct Case {
        Metric* metric;
        std::uint64_t timestamp;
        DataElement* sample;
        std::uint64_t duration;
        const char* warning;
    };
    // The order matters for the last three cases. The accepted sample at 50 sets the last
    // timestamp; a second one at 50 is then refused as not increasing, and the one at 60 is
    // refused because its duration of 11 exceeds 60 - 50 = 10.
    const Case cases[] = {
        {&value, 0, &plain, 0, "WARNING: V: Please provide a valid non-zero timestamp.\n"},
        {&value, 5, &noEntity, 0, "WARNING: V: Please provide an entity in the DataElement object.\n"},
        {&value, 5, &noValue, 0,
         "WARNING: Value is not set in the DataElement object. Returning an invalid Data object.\n"
         "WARNING: V: Please set the value aka measurement in the DataElement object.\n"},
        {&residency, 5, &plain, 0,
         "WARNING: R: Descriptor is required for MetricType::SampledResidency type. Please provide one.\n"},
        {&residency, 5, &realTicks, 0,
         "WARNING: R: MetricType::SampledResidency type requires values to be given in clock ticks as pw_u64_t data "
         "type.\n"},
        {&value, 50, &later, 0, ""},
        {&value, 50, &later, 0,
         "WARNING: V: Timestamps must be monotonically increasing. Previous=50, current=50 for A/ . Data discarded.\n"},
        {&value, 60, &tooLong, 11,
         "WARNING: V: Duration cannot be more than the elapsed time since last sampling/transition point. "
         "duration=11, elapsed time=10 for A+ . Data discarded.\n"},
    };
    takeLog();
    for (const Case& c : cases) {
        // The expected text also decides the expected result: a case without a warning must return
        // 0, one with a warning 1.
        EXPECT_EQ(c.metric->setData(c.timestamp, *c.sample, c.duration), c.warning[0] ? 1 : 0) << c.warning;
        EXPECT_EQ(takeLog(), c.warning);
    }
    // Every residency sample above was refused, and refused samples do not count as data, so
    // finalize() fails too.
    EXPECT_TRUE(residency.isEmpty());
    EXPECT_EQ(residency.finalize(), 1);
    EXPECT_EQ(takeLog(), "WARNING: No data was provided for metric R\n");
}

// More (entity, state) pairs than the metric keeps at hand: each pair's last
// time stamp must still be its own, whether it is looked up again or not.
TEST_F(MetricTest, EveryPairKeepsItsOwnLastTimestampAcrossManyPairs) {
    Metric metric("T", Metric::TracedValueTransition, "c", "f", m_metadata, nullptr);
    const DataDescriptor* up = state("Up");
    const DataDescriptor* down = state("Down");
    std::vector<EntityHandle*> entities;
    // 300 entities with two states each make 600 pairs.
    for (int i = 0; i < 300; ++i) {
        entities.push_back(entity("E" + std::to_string(i)));
    }
    for (std::size_t i = 0; i < entities.size(); ++i) {
        auto a = element(entities[i], 1, up);
        auto b = element(entities[i], 1, down);
        ASSERT_EQ(metric.setData(1000 + 2 * i, a, 0), 0);
        // The other state of the same entity has a time line of its own.
        ASSERT_EQ(metric.setData(500 + i, b, 0), 0);
    }
    takeLog();
    for (std::size_t i = 0; i < entities.size(); ++i) {
        auto a = element(entities[i], 1, up);
        auto b = element(entities[i], 1, down);
        EXPECT_EQ(metric.setData(1000 + 2 * i, a, 0), 1) << i;
        EXPECT_EQ(metric.setData(999 + 2 * i, a, 0), 1) << i;
        // One past this pair's own last timestamp, yet below the next entity's 1002 + 2 * i, so
        // mixing up neighbouring pairs would refuse it. The Down samples work alike: 501 + i is
        // what the next entity last had.
        EXPECT_EQ(metric.setData(1001 + 2 * i, a, 0), 0) << i;
        EXPECT_EQ(metric.setData(500 + i, b, 0), 1) << i;
        EXPECT_EQ(metric.setData(501 + i, b, 0), 0) << i;
    }
    const std::string log = takeLog();
    EXPECT_NE(log.find("Previous=1000, current=1000 for E0/Up."), std::string::npos);
    // For i = 299 the first pass recorded 1000 + 598 = 1598, and the second tried 999 + 598 =
    // 1597.
    EXPECT_NE(log.find("Previous=1598, current=1597 for E299/Up."), std::string::npos);
    EXPECT_NE(log.find("Previous=799, current=799 for E299/Down."), std::string::npos);
    // Every entity is listed once, in the order of its first sample.
    ASSERT_EQ(metric.getEntities().size(), entities.size());
    EXPECT_EQ(metric.getEntities().front(), entities.front());
    EXPECT_EQ(metric.getEntities().back(), entities.back());
}

TEST_F(MetricTest, ResidencyPointWithInconsistentDurationsIsDropped) {
    Metric metric("R", Metric::SampledResidency, "c", "f", m_metadata, Quantity::time());
    EntityHandle* a = entity("A");
    auto c0 = element(a, 50, state("C0"));
    auto c6 = element(a, 40, state("C6"));
    metric.setData(100, c0, 100);
    // The states of one entity must agree on the length of the interval. Both samples are taken in
    // here; the mismatch of 100 and 90 shows only when finalize() closes the point, and then C0 is
    // dropped along with C6.
    metric.setData(100, c6, 90);
    takeLog();
    metric.finalize();
    EXPECT_EQ(takeLog(),
              "WARNING: R: valid duration since the last sampling point for A = 100, but that provided for A in state "
              "C6= 90. All data provided for the previous sampling point will be discarded.\n");
    EXPECT_EQ(points(), "");
}

TEST_F(MetricTest, ANewStateKeepsTheEntitysSamplingPoint) {
    Metric metric("R", Metric::SampledResidency, "c", "f", m_metadata, Quantity::time());
    EntityHandle* a = entity("A");
    auto c0 = element(a, 100, state("C0"));
    auto c0Again = element(a, 60, state("C0"));
    auto c6 = element(a, 40, state("C6"));
    metric.setData(100, c0, 0);
    metric.setData(200, c0Again, 0);
    takeLog();
    // C6 is new, but its interval starts at A's previous sampling point, not at zero: 200 - 100 =
    // 100, the same as for C0. Counted from zero it would be 200 and the two states would
    // disagree. The ticks fit as well, 60 + 40 = 100.
    EXPECT_EQ(metric.setData(200, c6, 0), 0);
    metric.finalize();
    EXPECT_EQ(takeLog(), "");
    EXPECT_EQ(points(), "point R @100: A/C0=100(100)\npoint R @200: A/C0=60(100) A/C6=40(100)\n");
}

TEST_F(MetricTest, ARefusedSampleLeavesNoEmptyPoint) {
    Metric metric("R", Metric::SampledResidency, "c", "f", m_metadata, Quantity::time());
    EntityHandle* a = entity("A");
    auto first = element(a, 100, state("C0"));
    auto tooMany = element(a, 500, state("C0"));
    metric.setData(100, first, 0);
    // 500 ticks are refused for an interval of 200 - 100 = 100, where the first sample's 100 ticks
    // for 100 were accepted.
    EXPECT_EQ(metric.setData(200, tooMany, 0), 1);
    EXPECT_EQ(metric.finalize(), 0);
    EXPECT_EQ(points(), "point R @100: A/C0=100(100)\n");
    // The refused sample must not open a point at 200, so the writer is called just once, for the
    // point at 100.
    EXPECT_EQ(m_writer.metricCalls, 1);
}

TEST_F(MetricTest, DeclarationsAndTheirRefusals) {
    Metric metric("V", Metric::SampledValue, "c", "f", m_metadata, nullptr);
    EXPECT_EQ(metric.setLegacyMetricType(18), 1);
    EXPECT_EQ(metric.setLegacyMetricType(17), 0);
    EXPECT_EQ(metric.getLegacyMetricType(), 17);
    // The first accepted set fixes the data type as unsigned, so the set with a real value below
    // is refused.
    EXPECT_EQ(metric.setFiniteSetValues(std::vector<Data>{Data(1UL), Data(2UL)}), 0);
    takeLog();
    EXPECT_EQ(metric.setFiniteSetValues(std::vector<Data>{Data(1.0)}), 1);
    EXPECT_EQ(takeLog(),
              "WARNING: The data type of the finite set of possible valuesdoes not match what was provided previously\n");
    EXPECT_EQ(metric.addAccumulator(nullptr), 1);
    EXPECT_EQ(takeLog(), "WARNING: trying to add a NULL accumulator to Metric container V?!\n");

    EntityHandle* a = entity("A");
    // One pair without an entity makes the whole call fail and no combination is kept, though A
    // from the valid pair has already joined the entity list.
    EXPECT_EQ(metric.setEntityDescriptorCombinations({{a, nullptr}, {nullptr, nullptr}}), 1);
    EXPECT_EQ(metric.getEntities().size(), 1u);
    EXPECT_TRUE(metric.getEntityDescriptorCombinations().empty());

    Metric delta("D", Metric::SampledDelta, "c", "f", m_metadata, nullptr);
    EXPECT_EQ(delta.setFiniteSetValues(std::vector<Data>{Data(1UL)}), 1);
    takeLog();
    delta.setTimelineTableToDisplay(TimelinePercentage);
    EXPECT_EQ(takeLog(), "WARNING: Warning: Timeline output table selection is only valid for "
                         "MetricType::SampledResidency type metrics.\nThis request will be ignored.");
    Metric residency("R", Metric::SampledResidency, "c", "f", m_metadata, Quantity::time());
    residency.setTimelineTableToDisplay(TimelinePercentage);
    // The choice reaches the writer straight away, without any sample or finalize().
    EXPECT_EQ(m_writer.lines.back(), "container " + std::to_string(residency.getMetricContainerId()) + " tag=f timeline=1");
    // A residency metric must be given a time quantity; any other makes the constructor throw a
    // string literal, so a handler has to catch const char*.
    EXPECT_THROW(Metric("R", Metric::SampledResidency, "c", "f", m_metadata, Quantity::power()), const char*);

    takeLog();
    // An unknown type is only logged and does not throw, so the object exists but must refuse
    // data.
    Metric invalid("X", static_cast<Metric::MetricType>(7), "c", "f", m_metadata, nullptr);
    EXPECT_EQ(takeLog(), "ERROR: pwr::Metric::Metric(const std::string &, MetricType, const std::string &, const "
                         "std::string &, const pwr::SystemMetadata &, const pwr::Quantity *): Invalid Metric type 7\n");
    auto sample = element(a, 1);
    EXPECT_EQ(invalid.setData(10, sample, 0), 1);
}

TEST_F(MetricTest, SummaryOrderFollowsTheLayout) {
    // The keys carry the metric's type of output, with FEAT and cont matching the constructor
    // arguments below. Summaries named in the layout come first and in its order;
    // AVERAGE_RATE_TOTAL is not named and follows.
    layout("ALL_FEAT_cont_TOTAL-DELTA_TITLE=Totals\n"
           "ALL_FEAT_cont_SAMPLE-COUNT_TITLE=Counts\n");
    Metric metric("D", Metric::SampledDelta, "cont", "FEAT", m_metadata, nullptr);
    const auto* accumulator = dynamic_cast<const SampledDeltaAccumulator*>(metric.getAccumulators().front().get());
    ASSERT_NE(accumulator, nullptr);
    using S = SampledDeltaAccumulator;
    EXPECT_EQ(accumulator->getSummaries(), (std::vector<S::Summary>{S::TOTAL_DELTA, S::SAMPLE_COUNT, S::AVERAGE_RATE_TOTAL}));

    // TABLE=NO removes the sample count. The earlier layout no longer applies, so the two that
    // remain are back in their default order, with the average rate first.
    layout("ALL_FEAT_cont_SAMPLE-COUNT_TABLE=NO\n");
    Metric hidden("D", Metric::SampledDelta, "cont", "FEAT", m_metadata, nullptr);
    const auto* shown = dynamic_cast<const SampledDeltaAccumulator*>(hidden.getAccumulators().front().get());
    EXPECT_EQ(shown->getSummaries(), (std::vector<S::Summary>{S::AVERAGE_RATE_TOTAL, S::TOTAL_DELTA}));
}

}  // namespace
}  // namespace pwr
