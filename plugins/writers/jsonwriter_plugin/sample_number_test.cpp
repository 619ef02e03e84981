// The writers' shared sample rules: which measurements have a duration and
// the number each type of value shows.
#include "jsonwriter_plugin/sample_number.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/data.h"
#include "data/data_descriptor.h"
#include "data/data_handle.h"
#include "data/description.h"
#include "data/id_manager.h"
#include "data/quantity.h"

namespace {

using Source = jsonwriter::SampleNumber::Source;

// A value names a handle by its id: the registry owns the handle from here on.
const pwr::DataHandle& registered(const pwr::Description& description, pwr::DataHandleType type) {
    auto handle = std::make_unique<pwr::DataHandle>(description, type);
    // The reference is taken before release(), which leaves `handle` null; the object itself stays
    // where it is.
    const pwr::DataHandle& ref = *handle;
    pwr::IdManager::instance().addId(handle.release());
    return ref;
}

// Pairs metric types with a null, a rate and a non-rate quantity, so each condition of
// withoutDuration is met and missed at least once.
TEST(SampleNumber, OnlyEventsRatesAndQuantityLessValuesGoWithoutDuration) {
    // The fourth row needs a quantity that isRateQuantity accepts. Power is the contrast: a
    // sampled value with it keeps its duration.
    const pwr::Quantity* rate = pwr::Quantity::create(static_cast<pwr::QuantityType>(9), "Rate", "/s", nullptr, 1.0);
    struct Case {
        pwr::Metric::MetricType type;
        const pwr::Quantity* quantity;
        bool without;
    };
    // The last three rows show that a null quantity matters only for sampled values: deltas,
    // residencies and transitions have a duration without one.
    const std::vector<Case> cases = {
        {pwr::Metric::TracedEvent, nullptr, true},
        {pwr::Metric::TracedEvent, pwr::Quantity::power(), true},
        {pwr::Metric::SampledValue, nullptr, true},
        {pwr::Metric::SampledValue, rate, true},
        {pwr::Metric::SampledValue, pwr::Quantity::power(), false},
        {pwr::Metric::SampledDelta, nullptr, false},
        {pwr::Metric::SampledResidency, nullptr, false},
        {pwr::Metric::TracedValueTransition, nullptr, false},
    };
    for (const Case& c : cases) {
        // A failure prints the type and whether a quantity was set, since the rows have no names.
        EXPECT_EQ(jsonwriter::withoutDuration(c.type, c.quantity), c.without)
            << "type " << static_cast<int>(c.type) << ", quantity " << (c.quantity != nullptr);
    }
}

// Runs sampleNumber over one row per rule and checks the number, its source and the descriptor
// together, so a right number reached through the wrong branch still fails.
TEST(SampleNumber, NumberByMetricAndValueType) {
    const pwr::DataDescriptor* busy = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Busy", ""));
    // A plain DataHandle registered under the descriptor kind: the kind promises a descriptor but
    // the object is none, which is what leads to NotDescriptor.
    const pwr::DataHandle& fake = registered(pwr::Description("Fake", "Fake"), pwr::HANDLE_DATA_DESCRIPTOR);
    // A handle of another kind, which gives Handle and a 0 instead of a refusal.
    const pwr::DataHandle& entity = registered(pwr::Description("Core", "Core"), pwr::HANDLE_ENTITY);
    // Only fills the value column of the row without a value; that row's `hasValue` is false, so
    // the loop passes null in its place.
    const pwr::Data noValue;
    // The row holds its own Data, so the address passed to sampleNumber stays valid for as long as
    // `cases` does.
    struct Case {
        const char* name;
        pwr::Metric::MetricType type;
        pwr::Data value;
        bool hasValue;
        double expected;
        Source source;
    };
    // Each measurement lasts 40 µs; residency ticks are 0.5 µs.
    const std::vector<Case> cases = {
        {"transition shows its duration", pwr::Metric::TracedValueTransition, pwr::Data(5.0), true, 40.0, Source::Timing},
        {"event counts one", pwr::Metric::TracedEvent, pwr::Data(5.0), true, 1.0, Source::Timing},
        {"delta shows its value", pwr::Metric::SampledDelta, pwr::Data(2.5), true, 2.5, Source::Number},
        {"delta range shows its low bound", pwr::Metric::SampledDelta, pwr::Data(3.0, 7.0), true, 3.0, Source::Number},
        {"residency ticks in microseconds", pwr::Metric::SampledResidency, pwr::Data(1000UL), true, 500.0,
         Source::Number},
        {"residency range low bound scaled", pwr::Metric::SampledResidency, pwr::Data(10.0, 20.0), true, 5.0,
         Source::Number},
        {"sampled text shows its duration", pwr::Metric::SampledValue, pwr::Data(std::string("busy")), true, 40.0,
         Source::Text},
        {"sampled number", pwr::Metric::SampledValue, pwr::Data(-4L), true, -4.0, Source::Number},
        {"sampled nothing is zero", pwr::Metric::SampledValue, noValue, false, 0.0, Source::Number},
        {"sampled descriptor shows its duration", pwr::Metric::SampledValue, pwr::Data(*busy), true, 40.0,
         Source::Descriptor},
        {"descriptor-kind handle that is none", pwr::Metric::SampledValue, pwr::Data(fake), true, 0.0,
         Source::NotDescriptor},
        {"other handle is zero", pwr::Metric::SampledValue, pwr::Data(entity), true, 0.0, Source::Handle},
        {"handle outside sampled values is zero", pwr::Metric::SampledDelta, pwr::Data(*busy), true, 0.0,
         Source::Number},
    };
    for (const Case& c : cases) {
        // With these arguments 1000 residency ticks give 1000 * 0.5 = 500, and the range 10 to 20
        // gives 10 * 0.5 = 5. Rows that show the duration expect 40.
        const jsonwriter::SampleNumber number =
            jsonwriter::sampleNumber(c.type, c.hasValue ? &c.value : nullptr, 40.0, 0.5);
        EXPECT_DOUBLE_EQ(number.value, c.expected) << c.name;
        EXPECT_EQ(number.source, c.source) << c.name;
        // The descriptor must be null in every other row, including the delta that holds the same
        // `busy` handle, because numberOf does not look descriptors up.
        EXPECT_EQ(number.descriptor, c.source == Source::Descriptor ? busy : nullptr) << c.name;
    }
}

// Checks the two fields that the table above leaves out, `range` and `high`, through the
// sampled-value path into numberOf.
TEST(SampleNumber, RangeKeepsBothBounds) {
    const pwr::Data range(3.0, 7.0);
    const jsonwriter::SampleNumber number = jsonwriter::sampleNumber(pwr::Metric::SampledValue, &range, 40.0, 0.5);
    EXPECT_TRUE(number.range);
    EXPECT_DOUBLE_EQ(number.value, 3.0);
    EXPECT_DOUBLE_EQ(number.high, 7.0);
    // A single 3.0 shows the same number as the range 3.0 to 7.0, so only the `range` flag tells
    // them apart; `high` keeps its default of 0 here.
    const pwr::Data single(3.0);
    EXPECT_FALSE(jsonwriter::sampleNumber(pwr::Metric::SampledValue, &single, 40.0, 0.5).range);
}

}  // namespace
