/*
 * Drives the trace writer with metrics built in memory and mostly compares the complete text of
 * the CSV, so column widths, decimals and blank lines are part of what is checked. The usual path
 * is attach, init, pushSystem for the clock and start tick, setData for the samples, finalize on
 * the metric and then fini; the file is read only after that. One test instead calls writeMessage
 * and convertTicksToTime directly, to see return codes and warnings. Two parameterised fixtures
 * vary the polling interval and the environment switches. Tests share the tick scale set in SetUp,
 * on which the expected numbers rest.
 */
#include "textwriter_plugin/int_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "data/attribute.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/writer_plugin_capability.h"
#include "testing/writer_fixture.h"

namespace {

class IntWriterTest : public hxwritertest::WriterFixture {
protected:
    void SetUp() override {
        WriterFixture::SetUp();
        // With the start at tick 1000 and a 1 MHz clock one tick is one microsecond: a sample at
        // 1100 prints as 100.00 usec and a duration of 100 ticks as 0.10 ms. Changing either value
        // shifts nearly every expected table below.
        m_metadata.startTsc = 1000;
        m_metadata.clockFreqMHz = 1.0f;
    }
    void TearDown() override {
        // Environment variables outlive a test within the process, so both switches are removed
        // here; otherwise a case that turns on raw ticks would change the tables of the tests
        // after it.
        unsetenv("PW_DO_TIMELINE_TSC");
        unsetenv("PW_DO_TIMELINE_RESIDENCY_TICKS");
        WriterFixture::TearDown();
    }
    // The descriptor is the state a value belongs to; left null, the element is for the entity
    // alone, as in the delta and plain value tests.
    static pwr::DataElement sample(const pwr::EntityHandle* e, unsigned long value,
                                   const pwr::DataDescriptor* d = nullptr) {
        pwr::DataElement element(e, d);
        element.setValue(value);
        return element;
    }
    static const pwr::DataDescriptor* state(const std::string& name) {
        return pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""));
    }
    std::string trace() { return readFile(base() + "_trace.csv"); }
};

TEST_F(IntWriterTest, CapabilityAndUuid) {
    IntWriterV2 writer;
    // A fatal check, because the next line reads element 0 and would run past the end of an empty
    // list.
    ASSERT_EQ(writer.getCapabilities().size(), 1u);
    const auto* capability = dynamic_cast<const pwr::WriterPluginCapability*>(writer.getCapabilities()[0]);
    ASSERT_NE(capability, nullptr);
    EXPECT_EQ(capability->getName(), "int");
    EXPECT_EQ(capability->getFileExtension(), "_trace.csv");
    EXPECT_TRUE(capability->getTableClasses().empty());
    EXPECT_EQ(writer.getUUID(), "b1e44565-005f-46ea-9fbb-34ea6bc01203");
}

// A delta metric gives a value and an instantaneous-rate table per entity;
// its energy in mJ over 100 us is 10 / 1e-4 s = 100000 mW.
TEST_F(IntWriterTest, SampledDeltaTablesPerEntity) {
    IntWriterV2 writer;
    attach(writer);
    ASSERT_EQ(writer.init(base(), false), 0);
    pushSystem();
    pushText("Header");
    pwr::EntityHandle* a = entity("A");
    pwr::EntityHandle* b = entity("B");
    pwr::Metric energy("Energy", pwr::Metric::SampledDelta, "E", "F", m_metadata, pwr::Quantity::energy());
    auto a1 = sample(a, 10);
    auto b1 = sample(b, 20);
    auto a2 = sample(a, 30);
    ASSERT_EQ(energy.setData(1100, a1, 100), 0);
    ASSERT_EQ(energy.setData(1100, b1, 100), 0);
    // The rate uses each sample's own duration: 30 mJ over 200 us is 30 / 2e-4 s = 150000 mW. B
    // has no sample at this time, so its tables end with one row while A's reach sample number 2.
    ASSERT_EQ(energy.setData(1300, a2, 200), 0);
    energy.finalize();
    ASSERT_EQ(writer.fini(), 0);
    const std::string header = "Sample #, Continuous Time (usec), Duration (ms), Energy (mJ)\n";
    EXPECT_EQ(trace(),
              "Header\n"
              "\nEnergy - A\n" + header +
                  "       1,                 100.00,          0.10,          10\n"
                  "       2,                 300.00,          0.20,          30\n"
                  "\n"
                  "Energy - A : Instantaneous rate\n" + header +
                  "       1,                 100.00,          0.10,   100000.00\n"
                  "       2,                 300.00,          0.20,   150000.00\n"
                  "\n"
                  "\nEnergy - B\n" + header +
                  "       1,                 100.00,          0.10,          20\n"
                  "\n"
                  "Energy - B : Instantaneous rate\n" + header +
                  "       1,                 100.00,          0.10,   200000.00\n"
                  "\n");
}

// Residency values in ticks become microseconds and percentages of the duration.
TEST_F(IntWriterTest, SampledResidencyTimeAndPercentage) {
    IntWriterV2 writer;
    attach(writer);
    ASSERT_EQ(writer.init(base(), false), 0);
    // Set before pushSystem, so that the metadata the writer receives already holds the interval
    // from which it picks the decimals of the durations.
    m_metadata.pollingIntervalUs = 500;
    pushSystem();
    pwr::EntityHandle* a = entity("A");
    const pwr::DataDescriptor* c0 = state("C0");
    const pwr::DataDescriptor* c6 = state("C6");
    pwr::Metric residency("Res", pwr::Metric::SampledResidency, "R", "F", m_metadata, pwr::Quantity::time());
    residency.setEntityDescriptorCombinations({{a, c0}, {a, c6}});
    auto s0 = sample(a, 60, c0);
    auto s6 = sample(a, 40, c6);
    // Both samples carry tick 1100 and so fill two columns of one row instead of making two rows.
    // Of 100 ticks, 60 in C0 give 60.00 usec at 1 MHz and also 60.00 %, and 40 in C6 give 40.00 of
    // each.
    ASSERT_EQ(residency.setData(1100, s0, 100), 0);
    ASSERT_EQ(residency.setData(1100, s6, 100), 0);
    residency.finalize();
    ASSERT_EQ(writer.fini(), 0);
    // A polling interval below 1 ms gives durations three decimals.
    EXPECT_EQ(trace(),
              "\nRes - A : Residency Time\n"
              "Sample #, Continuous Time (usec), Duration (ms), C0 (usec), C6 (usec)\n"
              "       1,                 100.00,         0.100,     60.00,     40.00\n"
              "\n"
              "Res - A : Residency Percentage\n"
              "Sample #, Continuous Time (usec), Duration (ms), C0 (%), C6 (%)\n"
              "       1,                 100.00,         0.100,  60.00,  40.00\n"
              "\n");
}

// One polling interval and the text it must produce for the same 100 ticks, so only the number of
// decimals differs between cases.
struct DecimalsCase {
    std::uint32_t pollingUs;
    const char* duration;  // the 100-tick duration as the table shows it
};

class DurationDecimals : public IntWriterTest, public ::testing::WithParamInterface<DecimalsCase> {};

// Polling intervals of 1 to 999 us give durations three decimals; others two.
TEST_P(DurationDecimals, FollowThePollingInterval) {
    IntWriterV2 writer;
    attach(writer);
    ASSERT_EQ(writer.init(base(), false), 0);
    m_metadata.pollingIntervalUs = GetParam().pollingUs;
    pushSystem();
    pwr::EntityHandle* a = entity("A");
    const pwr::DataDescriptor* c0 = state("C0");
    pwr::Metric residency("Res", pwr::Metric::SampledResidency, "R", "F", m_metadata, pwr::Quantity::time());
    residency.setEntityDescriptorCombinations({{a, c0}});
    auto s0 = sample(a, 60, c0);
    ASSERT_EQ(residency.setData(1100, s0, 100), 0);
    residency.finalize();
    ASSERT_EQ(writer.fini(), 0);
    const std::string text = trace();
    // The leading space and the trailing comma pin the whole cell: without the comma, "0.10" would
    // also be found in "0.100" and the two-decimal cases could not fail.
    EXPECT_NE(text.find(std::string(" ") + GetParam().duration + ","), std::string::npos) << text;
}

// The values sit on both sides of each limit: 1 and 999 are the ends of the three-decimal range,
// 1000 is the first interval past it, and 0 counts with the two-decimal ones although it is below
// 1 ms.
INSTANTIATE_TEST_SUITE_P(Intervals, DurationDecimals,
                         ::testing::Values(DecimalsCase{0, "0.10"}, DecimalsCase{1, "0.100"}, DecimalsCase{999, "0.100"},
                                           DecimalsCase{1000, "0.10"}));

// A null switch pointer leaves that variable untouched. The name becomes the suffix of the test's
// name, so it must be unique and made of letters and digits.
struct SwitchCase {
    const char* name;
    const char* timelineTsc;
    const char* residencyTicks;
    pwr::TimelineTableType timeline;
    const char* expected;
};

class IntWriterSwitches : public IntWriterTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(IntWriterSwitches, TimelineTypeAndEnvironmentChooseTheTables) {
    const SwitchCase& c = GetParam();
    // The variables are set before the writer is constructed, so they are in place at any point
    // where it reads them. The last argument of 1 replaces a value that the process already had.
    if (c.timelineTsc != nullptr) {
        setenv("PW_DO_TIMELINE_TSC", c.timelineTsc, 1);
    }
    if (c.residencyTicks != nullptr) {
        setenv("PW_DO_TIMELINE_RESIDENCY_TICKS", c.residencyTicks, 1);
    }
    IntWriterV2 writer;
    attach(writer);
    ASSERT_EQ(writer.init(base(), false), 0);
    pushSystem();
    pwr::EntityHandle* a = entity("A");
    const pwr::DataDescriptor* c0 = state("C0");
    pwr::Metric residency("Res", pwr::Metric::SampledResidency, "R", "F", m_metadata, pwr::Quantity::time());
    // Choosing a timeline type limits the output to one table; the residency test above leaves it
    // unset and gets both the time and the percentage table.
    residency.setTimelineTableToDisplay(c.timeline);
    // The one value of 25 over 100 ticks serves all cases: 25.00 %, 25.00 usec or a raw 25. No
    // entity and state pairs are declared here, yet C0 still gets its column.
    auto s0 = sample(a, 25, c0);
    ASSERT_EQ(residency.setData(1100, s0, 100), 0);
    residency.finalize();
    ASSERT_EQ(writer.fini(), 0);
    EXPECT_EQ(trace(), c.expected);
}

// Just "y" and "Y" are shown to turn a switch on, while "yes" and "1" leave it off. With
// timestamps on, the time column shows the absolute tick 1100, not the 100.00 usec since the
// start.
INSTANTIATE_TEST_SUITE_P(
    Tables, IntWriterSwitches,
    ::testing::Values(
        SwitchCase{"PercentageOnly", nullptr, nullptr, pwr::TimelinePercentage,
                   "\nRes - A : Residency Percentage\n"
                   "Sample #, Continuous Time (usec), Duration (ms), C0 (%)\n"
                   "       1,                 100.00,          0.10,  25.00\n\n"},
        // Raw ticks keep the metric's units and the table has no suffix.
        SwitchCase{"TicksAndTimestamps", "y", "Y", pwr::TimelineTime,
                   "\nRes - A\n"
                   "Sample #, Timestamp, Duration (ms), C0 (ticks)\n"
                   "       1,      1100,          0.10,         25\n\n"},
        SwitchCase{"OtherValuesAreOff", "yes", "1", pwr::TimelineTime,
                   "\nRes - A : Residency Time\n"
                   "Sample #, Continuous Time (usec), Duration (ms), C0 (usec)\n"
                   "       1,                 100.00,          0.10,     25.00\n\n"}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

// Traced tables: one per entity and state, milliseconds, the value group's
// name over the values and the state's attributes in their own columns.
TEST_F(IntWriterTest, TracedTransitionsPerEntityAndState) {
    IntWriterV2 writer;
    attach(writer);
    ASSERT_EQ(writer.init(base(), false), 0);
    pushSystem();
    pwr::EntityHandle* a = entity("A");
    pwr::Attribute* level = pwr::Attribute::create("Level", nullptr, pwr::ATTRIBUTE_SOURCE);
    // Only Deep carries the Level attribute, so only its table may have a Level column; the Busy
    // table must come out without one.
    pwr::DataDescriptorBuilder deepBuilder("Deep", "");
    deepBuilder.addAttributeValue(level, pwr::Data(6UL));
    const pwr::DataDescriptor* deep = pwr::DataDescriptor::create(deepBuilder);
    const pwr::DataDescriptor* busy = state("Busy");
    pwr::Metric metric("State", pwr::Metric::TracedValueTransition, "S", "F", m_metadata, nullptr);
    metric.setValueGroupInfo(pwr::FieldDescription("CState", ""));
    // The state is given twice, as the element's descriptor and as its value. That is why each row
    // shows it twice: under the blank heading and under CState.
    auto t1 = pwr::DataElement(a, deep);
    t1.setValue(*deep);
    auto t2 = pwr::DataElement(a, busy);
    t2.setValue(*busy);
    auto t3 = pwr::DataElement(a, deep);
    t3.setValue(*deep);
    // Durations are passed as 0 and filled in later. A first transition counts from the start
    // tick: 3000 - 1000 is 2.00 ms for Deep and 3500 - 1000 is 2.50 ms for Busy. The second Deep
    // counts from the first, 7000 - 3000 = 4.00 ms, unaffected by Busy in between.
    ASSERT_EQ(metric.setData(3000, t1, 0), 0);
    ASSERT_EQ(metric.setData(3500, t2, 0), 0);
    ASSERT_EQ(metric.setData(7000, t3, 0), 0);
    metric.finalize();
    ASSERT_EQ(writer.fini(), 0);
    // Deep was made before Busy, so its table comes first; the engine gives each
    // (entity, state) its time since that pair's previous transition.
    EXPECT_EQ(trace(),
              "\nState - A\n"
              "Sample #, Continuous Time (ms),     , CState, Level, Duration (ms)\n"
              "       1,                 2.00, Deep,   Deep,     6,          2.00\n"
              "       2,                 6.00, Deep,   Deep,     6,          4.00\n"
              "\n"
              "State - A\n"
              "Sample #, Continuous Time (ms),     , CState, Duration (ms)\n"
              "       1,                 2.50, Busy,   Busy,          2.50\n"
              "\n");
}

TEST_F(IntWriterTest, RefusedAndUnconvertibleSamples) {
    IntWriterV2 writer;
    // The writer is not attached here: messages are handed to it directly so that their return
    // codes can be checked.
    ASSERT_EQ(writer.init(base(), false), 0);
    m_metadata.clockFreqMHz = 0.0f;
    // Empties the captured log, so the comparison after the next call sees that call's warning
    // alone.
    takeLog();
    pwr::SystemMessage system(m_metadata);
    EXPECT_EQ(writer.writeMessage(system), 1);
    EXPECT_EQ(takeLog(),
              "WARNING: Frequency of timestamps is zero. Please check the clock frequency in the system metadata.\n");
    // Without a clock no time can be printed.
    EXPECT_EQ(writer.convertTicksToTime(5000, IntWriterV2::Milliseconds), "n/a");
    // The same message object is sent again after this change and the new clock takes effect, so
    // the message must refer to m_metadata, not hold a copy. At 2 MHz 5000 ticks are 2500 us, or
    // 2.50 ms; the start tick is not subtracted, as the input is a plain tick count.
    m_metadata.clockFreqMHz = 2.0f;
    writer.writeMessage(system);
    EXPECT_EQ(writer.convertTicksToTime(5000, IntWriterV2::Milliseconds), "2.50");
    EXPECT_EQ(writer.convertTicksToTime(5, IntWriterV2::Microseconds), "2.50");

    pwr::Metric value("V", pwr::Metric::SampledValue, "V", "F", m_metadata, nullptr);
    pwr::EntityHandle* a = entity("A");
    auto early = sample(a, 1);
    ASSERT_EQ(value.setData(1500, early, 0), 0);
    // A separate copy moves the writer's start to 2000 while the metric keeps its start of 1000.
    // The sample at 1500 is thus valid for the metric but too early for the writer, which must
    // refuse it.
    pwr::SystemMetadata later = m_metadata;
    later.startTsc = 2000;
    pwr::SystemMessage laterStart(later);
    writer.writeMessage(laterStart);
    takeLog();
    EXPECT_EQ(writer.writeMessage(value), 1);
    EXPECT_EQ(takeLog(), "WARNING: Timestamp of the sample is less than the global start timestamp.\n");
    // Closing still succeeds with nothing to write, and the refused sample leaves no title or
    // header behind. The second fini has no open output any more and reports failure.
    ASSERT_EQ(writer.fini(), 0);
    EXPECT_EQ(trace(), "");
    EXPECT_EQ(writer.fini(), 1);
    EXPECT_EQ(takeLog(), "WARNING: Output file " + base() + "_trace.csv does not exist\n");
}

// Forty entities, each with its values table and its rate table, filled in
// turn: every table keeps its own rows, however many tables the writer holds.
TEST_F(IntWriterTest, ManyEntitiesEachKeepTheirOwnTables) {
    IntWriterV2 writer;
    attach(writer);
    ASSERT_EQ(writer.init(base(), false), 0);
    pushSystem();
    pwr::Metric energy("Energy", pwr::Metric::SampledDelta, "E", "F", m_metadata, pwr::Quantity::energy());
    std::vector<pwr::EntityHandle*> entities;
    for (int e = 0; e < 40; ++e) {
        entities.push_back(entity("E" + std::to_string(e)));
    }
    // The entities are the inner loop, so a table gets its second row only after the tables of all
    // the other entities were used. The writer must find it again by key and id, not through the
    // table it used last.
    for (int point = 1; point <= 2; ++point) {
        for (int e = 0; e < 40; ++e) {
            // No value occurs twice: point 1 gives 1000 to 1039 and point 2 gives 2000 to 2039, so
            // a row that lands in another entity's table shows up as a mismatch.
            auto element = sample(entities[e], 1000 * point + e);
            ASSERT_EQ(energy.setData(1000 + 100 * point, element, 100), 0);
        }
    }
    energy.finalize();
    ASSERT_EQ(writer.fini(), 0);
    const std::string text = trace();
    const std::string header = "Sample #, Continuous Time (usec), Duration (ms), Energy (mJ)\n";
    for (int e = 0; e < 40; ++e) {
        // Two rows of 61 characters, the blank line and the terminating null need 124 characters,
        // so 200 is enough. The value is padded to 11, the width of the heading "Energy (mJ)".
        char rows[200];
        std::snprintf(rows, sizeof rows, "       1,                 100.00,          0.10, %11d\n       2,                 200.00,          0.10, %11d\n\n",
                      1000 + e, 2000 + e);
        // The line break right after the name keeps E1 from matching E10 and keeps the rate
        // table's title from matching too.
        const std::string table = "\nEnergy - E" + std::to_string(e) + "\n" + header + rows;
        EXPECT_NE(text.find(table), std::string::npos) << table;
    }
    // Per entity: a blank line, title, columns, two rows and a blank line; the rate table has no leading blank.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 40 * (6 + 5));
}

// Times are printed again when the clock changes, even for ticks printed before.
TEST_F(IntWriterTest, ANewClockPrintsTheSameTicksAnew) {
    IntWriterV2 writer;
    attach(writer);
    ASSERT_EQ(writer.init(base(), false), 0);
    pushSystem();
    pwr::EntityHandle* a = entity("A");
    pwr::Metric slow("V1", pwr::Metric::SampledValue, "V", "F", m_metadata, nullptr);
    auto first = sample(a, 1);
    ASSERT_EQ(slow.setData(3000, first, 1000), 0);
    slow.finalize();
    // Both metrics use tick 3000 and duration 1000 on purpose. The cached time texts are matched
    // by ticks and unit, not by clock, so they must be dropped here: 2000 ticks since the start
    // are 2000.00 usec at 1 MHz but 500.00 at 4 MHz, and the duration falls from 1.00 to 0.25 ms.
    m_metadata.clockFreqMHz = 4.0f;
    pushSystem();
    pwr::Metric fast("V2", pwr::Metric::SampledValue, "V", "F", m_metadata, nullptr);
    auto second = sample(a, 2);
    ASSERT_EQ(fast.setData(3000, second, 1000), 0);
    fast.finalize();
    ASSERT_EQ(writer.fini(), 0);
    const std::string columns = "Sample #, Continuous Time (usec), Duration (ms), A\n";
    EXPECT_EQ(trace(), "\nV1 - A\n" + columns + "       1,                2000.00,          1.00, 1\n\n" +
                           "\nV2 - A\n" + columns + "       1,                 500.00,          0.25, 2\n\n");
}

// A second collection in one writer object writes only its own tables.
TEST_F(IntWriterTest, SecondRunStartsEmpty) {
    IntWriterV2 writer;
    attach(writer);
    pwr::EntityHandle* a = entity("A");
    // The writer is attached once and only init and fini repeat, each run with its own output
    // base. A table kept from the first run would put V0 into the second file.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(writer.init(base("run" + std::to_string(run)), false), 0);
        pushSystem();
        pwr::Metric value("V" + std::to_string(run), pwr::Metric::SampledValue, "V", "F", m_metadata, nullptr);
        auto s = sample(a, 7 + run);
        // The duration of 0 is printed as 1.00 ms, the 1000 ticks between the start at 1000 and
        // this sample.
        ASSERT_EQ(value.setData(2000, s, 0), 0);
        value.finalize();
        ASSERT_EQ(writer.fini(), 0);
    }
    // The file is read by its run's base, since trace() looks only at the default one.
    EXPECT_EQ(readFile(base("run1") + "_trace.csv"),
              "\nV1 - A\n"
              "Sample #, Continuous Time (usec), Duration (ms), A\n"
              "       1,                1000.00,          1.00, 8\n\n");
}

}  // namespace
