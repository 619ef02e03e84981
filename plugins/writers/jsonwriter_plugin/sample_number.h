// The number the trace-file writers show for one measurement, and whether it
// has a measured duration. The JSON, continuous and binary writers apply the
// same rules; they differ only in what they do with a sample's text and in
// their warning when a handle names no descriptor.
#pragma once

#include "messages/metric.h"

namespace pwr {
class Data;
class DataDescriptor;
class Quantity;
}  // namespace pwr

namespace jsonwriter {

// Events, rates and sampled values without a quantity have no measured
// duration: they are shown as lasting 1 µs.
bool withoutDuration(pwr::Metric::MetricType type, const pwr::Quantity* quantity);

struct SampleNumber {
    enum class Source {
        Number,         // the value itself (a range: its low bound), 0 when it has none
        Text,           // a sampled text: shown as its duration, the text is its state
        Descriptor,     // a sampled handle naming a descriptor: its duration, the name is its state
        Handle,         // a sampled handle naming nothing: 0
        NotDescriptor,  // a sampled descriptor-kind handle that is none: the writer refuses the metric
        Timing,         // traced: a transition's duration, an event's 1
    };
    double value = 0.0;
    double high = 0.0;  // a range's high bound
    bool range = false;
    Source source = Source::Number;
    const pwr::DataDescriptor* descriptor = nullptr;
};

// The number of a measurement of `value` lasting `duration` µs; residency
// values (clock ticks) are scaled by `microsPerTick`.
SampleNumber sampleNumber(pwr::Metric::MetricType type, const pwr::Data* value, double duration,
                          double microsPerTick);

}  // namespace jsonwriter
