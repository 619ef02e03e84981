/*
 * Feeds hand-made events into traced-event metrics, finalizes them and compares the tables the
 * fixture's writer collected with exact expected text. Each test first sets a layout, which picks
 * or shapes the summaries, then builds a Metric on the fixture's metadata and sends events with
 * rising timestamps. Together they pin name counting, ranking and ties, the handling of missing
 * descriptors and declared entities, and counting when many handles alternate.
 */
#include "messages/traced_event_accumulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/handles.h"
#include "messages/metric.h"
#include "messages/testing/metrics_fixture.h"

namespace pwr {
namespace {

class TracedEventTest : public hxtest::MetricsFixture {
protected:
    // Sends one value through a fresh element. A failing ASSERT_EQ returns from this helper only,
    // so the calling test goes on to its next statement.
    template <typename T>
    void event(Metric& metric, const EntityHandle* e, const DataDescriptor* d, std::uint64_t t, const T& value) {
        DataElement element(e, d);
        element.setValue(value);
        ASSERT_EQ(metric.setData(t, element, 0), 0);
    }
    const DataDescriptor* descriptor(const std::string& name) {
        return DataDescriptor::create(DataDescriptorBuilder(name, ""));
    }
};

TEST_F(TracedEventTest, NamedEventsOfOneEntity) {
    layout("ALL_f_c_TOP-TEN-EVENT_TRANSPOSE=YES\n");
    Metric metric("Wakeups", Metric::TracedEvent, "c", "f", m_metadata, nullptr);
    metric.setValueGroupInfo(FieldDescription("Reason", ""));
    EntityHandle* cpu = entity("CPU0");
    const Event* wake = Event::create(EventDescription("Wake", ""));
    const Event* sleep = Event::create(EventDescription("Sleep", ""));
    event(metric, cpu, nullptr, 10, *wake);
    event(metric, cpu, nullptr, 20, *sleep);
    event(metric, cpu, nullptr, 30, *wake);
    ASSERT_EQ(metric.finalize(), 0);
    // The two tables order their rows differently: the top table by count, so Wake with 2 leads,
    // and the type-count table by name, so Sleep comes first.
    EXPECT_EQ(m_writer.tables(),
              "table: Wakeups Summary: Top 10 Most-Frequent for CPU0\n"
              "columns: Reason | Count\n"
              "row: Wake | 2\n"
              "row: Sleep | 1\n"
              "table: Wakeups Summary: Total Samples Received\n"
              "columns:  | Total # of samples\n"
              "row: CPU0 | 3\n"
              "table: Wakeups Summary: Type Count\n"
              "columns: *Reason | Count\n"
              "row: Sleep || CPU0: 1\n"
              "row: Wake || CPU0: 2\n");
    // The sample-count and type-count tables are announced; the top table is not.
    EXPECT_EQ(m_writer.headerOnlyPushes, 2);
}

TEST_F(TracedEventTest, TopTenTiesDescriptorsAndDeclaredEntities) {
    layout("ALL_f_c_SAMPLE-COUNT_TABLE=NO\n");
    Metric metric("Irq", Metric::TracedEvent, "c", "f", m_metadata, nullptr);
    EntityHandle* cpu0 = entity("CPU0");
    EntityHandle* cpu1 = entity("CPU1");
    EntityHandle* declared = entity("CPU2");
    const DataDescriptor* core = descriptor("Core");
    const DataDescriptor* uncore = descriptor("Uncore");
    // CPU2 has no events and is known only from this declaration. It must show up as a 0 cell in
    // the Type Count tables and get no top table.
    metric.setEntityDescriptorCombinations({{declared, uncore}});
    std::uint64_t t = 1;
    // Values 1 to 12 once each, then 3 and 12 again, make 12 distinct values. The ten rows start
    // with 12 and 3 at two each, go on from 11 down to 4 and cut off 2 and 1.
    for (unsigned long v = 1; v <= 12; ++v) {
        event(metric, cpu0, nullptr, t++, v);
    }
    event(metric, cpu0, nullptr, t++, 3UL);
    event(metric, cpu0, nullptr, t++, 12UL);
    // Plain numbers carry no event name, so each of these is counted under the empty name, which
    // gives the blank row label.
    event(metric, cpu1, core, t++, 7UL);
    event(metric, cpu1, uncore, t++, 8UL);
    ASSERT_EQ(metric.finalize(), 0);
    // The events of CPU0 carry no descriptor while others do: they are in no Type Count
    // table (the tables follow the descriptors), and their pair still gets its top table.
    EXPECT_EQ(m_writer.tables(),
              "table: Irq Summary: Type Count for Core\n"
              "columns: * | Count\n"
              "row:  || CPU0: 0 ; CPU1: 1 ; CPU2: 0\n"
              "table: Irq Summary: Type Count for Uncore\n"
              "columns: * | Count\n"
              "row:  || CPU0: 0 ; CPU1: 1 ; CPU2: 0\n"
              "table: Irq Summary: Top 10 Most-Frequent for CPU0\n"
              "columns:  | Count\n"
              "row: 12 | 2\n"
              "row: 3 | 2\n"
              "row: 11 | 1\n"
              "row: 10 | 1\n"
              "row: 9 | 1\n"
              "row: 8 | 1\n"
              "row: 7 | 1\n"
              "row: 6 | 1\n"
              "row: 5 | 1\n"
              "row: 4 | 1\n"
              "table: Irq Summary: Top 10 Most-Frequent for CPU1 and Core\n"
              "columns:  | Count\n"
              "row: 7 | 1\n"
              "table: Irq Summary: Top 10 Most-Frequent for CPU1 and Uncore\n"
              "columns:  | Count\n"
              "row: 8 | 1\n");
}

// Named events over more (entity, event) pairs than the accumulator keeps at
// hand, interleaved: entity e sees event k exactly k + 1 times.
TEST_F(TracedEventTest, NamedEventsOfManyEntitiesAreCountedApart) {
    layout("ALL_f_c_SAMPLE-COUNT_TABLE=NO\nALL_f_c_TOP-TEN-EVENT_TABLE=NO\n");
    Metric metric("Wake", Metric::TracedEvent, "c", "f", m_metadata, nullptr);
    constexpr int c_entities = 40;
    // Ten is the most this test can take as written: names are sorted as text, so a K10 would come
    // before K2 and break the expected row order.
    constexpr int c_events = 10;
    std::vector<EntityHandle*> entities;
    for (int e = 0; e < c_entities; ++e) {
        entities.push_back(entity("E" + std::to_string(e)));
    }
    std::vector<const Event*> events;
    for (int k = 0; k < c_events; ++k) {
        events.push_back(Event::create(EventDescription("K" + std::to_string(k), "")));
    }
    std::uint64_t t = 1;
    // Event k is sent in rounds 0 to k: K0 in the first round only, K9 in all ten. Each step also
    // changes the entity, so handles of one entity do not follow each other directly.
    for (int round = 0; round < c_events; ++round) {
        for (int k = c_events - 1; k >= round; --k) {
            for (int e = 0; e < c_entities; ++e) {
                event(metric, entities[static_cast<std::size_t>(e)], nullptr, t++, *events[static_cast<std::size_t>(k)]);
            }
        }
    }
    ASSERT_EQ(metric.finalize(), 0);
    std::string expected = "table: Wake Summary: Type Count\ncolumns: * | Count\n";
    for (int k = 0; k < c_events; ++k) {
        expected += "row: K" + std::to_string(k) + " ||";
        for (int e = 0; e < c_entities; ++e) {
            expected += std::string(e == 0 ? " " : " ; ") + "E" + std::to_string(e) + ": " + std::to_string(k + 1);
        }
        expected += "\n";
    }
    EXPECT_EQ(m_writer.tables(), expected);
}

}  // namespace
}  // namespace pwr
