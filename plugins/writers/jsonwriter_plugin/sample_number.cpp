/*
 * Chooses a measurement's number by metric type first and by the kind of its value second. Traced
 * metrics ignore the value, residency scales it, and sampled values fall back to the duration for
 * texts and descriptors. The remaining cases go through numberOf, which leaves the source at
 * Number; sampleNumber alone sets the other sources. withoutDuration is an independent test, and
 * no state is kept between calls.
 */
#include "jsonwriter_plugin/sample_number.h"

#include <utility>

#include "data/data.h"
#include "jsonwriter_plugin/json_routines.h"

namespace jsonwriter {

// An event qualifies whatever its quantity. For a sampled value the null check must come first,
// because isRateQuantity takes the dereferenced quantity.
bool withoutDuration(pwr::Metric::MetricType type, const pwr::Quantity* quantity) {
    return type == pwr::Metric::TracedEvent ||
           (type == pwr::Metric::SampledValue && (quantity == nullptr || isRateQuantity(quantity)));
}

namespace {

SampleNumber numberOf(const pwr::Data* value) {
    SampleNumber result;
    // A missing value and a handle both give 0 with the source left at Number.
    if (value == nullptr || value->getType() == pwr::DataType::HANDLE) {
        return result;
    }
    const pwr::DataType kind = value->getType();
    if (kind == pwr::DataType::INT_RANGE || kind == pwr::DataType::UINT_RANGE || kind == pwr::DataType::REAL_RANGE) {
        std::pair<double, double> bounds{0.0, 0.0};
        // When the conversion fails both bounds stay 0, but the result is still marked as a range.
        if (pwr::Data::convertToReal(value).toRealRange(bounds) == 0) {
            result.value = bounds.first;
            result.high = bounds.second;
        }
        result.range = true;
        return result;
    }
    // The scalar kinds directly, as a real copy of them would give: the value, or 0 when it is unset or invalid.
    if (kind == pwr::DataType::UINT) {
        unsigned long number = 0;
        result.value = value->toUInt(number) == 0 ? static_cast<double>(number) : 0.0;
        return result;
    }
    if (kind == pwr::DataType::INT) {
        long number = 0;
        result.value = value->toInt(number) == 0 ? static_cast<double>(number) : 0.0;
        return result;
    }
    // The kinds left over are read through a real copy; a failed conversion leaves the number at
    // 0.
    double real = 0.0;
    if (pwr::Data::convertToReal(value).toReal(real) == 0) {
        result.value = real;
    }
    return result;
}

}  // namespace

SampleNumber sampleNumber(pwr::Metric::MetricType type, const pwr::Data* value, double duration,
                          double microsPerTick) {
    SampleNumber result;
    switch (type) {
    case pwr::Metric::TracedValueTransition:
        result.value = duration;
        result.source = SampleNumber::Source::Timing;
        return result;
    case pwr::Metric::TracedEvent:
        result.value = 1.0;
        result.source = SampleNumber::Source::Timing;
        return result;
    case pwr::Metric::SampledResidency:
        result = numberOf(value);
        // With 0.5 µs per tick, 1000 ticks become 500 µs.
        result.value *= microsPerTick;
        return result;
    case pwr::Metric::SampledValue:
        break;
    // Deltas and the other types left show the plain value, so `duration` plays no part and a
    // handle gives 0.
    default:
        return numberOf(value);
    }
    // A null value counts as NONE, which keeps it out of the handle branch, where it is
    // dereferenced, and sends it to numberOf for a 0.
    const pwr::DataType kind = value != nullptr ? value->getType() : pwr::DataType::NONE;
    if (kind == pwr::DataType::STRING) {
        // The text is not carried in the result; the caller has to take it from the value.
        result.value = duration;
        result.source = SampleNumber::Source::Text;
    } else if (kind == pwr::DataType::HANDLE) {
        bool notDescriptor = false;
        result.descriptor = descriptorOfValue(*value, notDescriptor);
        // The flag is tested before the pointer so that a handle of descriptor kind that is none
        // is kept apart from one that names nothing. Both leave the number at 0.
        if (notDescriptor) {
            result.source = SampleNumber::Source::NotDescriptor;
        } else if (result.descriptor != nullptr) {
            result.value = duration;
            result.source = SampleNumber::Source::Descriptor;
        } else {
            result.source = SampleNumber::Source::Handle;
        }
    } else {
        result = numberOf(value);
    }
    return result;
}

}  // namespace jsonwriter
