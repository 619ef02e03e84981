/*
 * Walks each field of a counter table and files its non-empty attribute strings, converted, under
 * the field's name; a null map turns the conversion into a report. Nothing is cleared first, so
 * entries already in the caller's maps stay unless a field of the same name replaces them.
 */
#include "aggr_telem/aggr_telem_attributes.h"

#include "data/conversions.h"
#include "system/message_metadata.h"

namespace pwr {

// Entries are keyed by field name alone, so when two counters declare a field of the same name,
// the one visited last decides the value.
template <typename T>
void applyCounterAttributes(const std::string& featureName, const CounterTable& counters, QFormatMap* qformats,
                            FieldValueMap<T>* scaleFactors, FieldValueMap<T>* dividers) {
    for (const auto& counter : counters) {
        for (const CounterField& field : counter.second) {
            // An empty string means undeclared: the field gets neither an entry nor a report, so
            // readers of the maps must expect missing keys.
            if (!field.dataFormat.empty()) {
                if (qformats != nullptr) {
                    (*qformats)[field.name] = retrieveQFormat(field.dataFormat);
                } else {
                    warnUnappliedAttribute(featureName, field.name, "DATA-FORMAT");
                }
            }
            if (!field.scaleFactor.empty()) {
                if (scaleFactors != nullptr) {
                    (*scaleFactors)[field.name] = extractNumber<T>(field.scaleFactor, false);
                } else {
                    warnUnappliedAttribute(featureName, field.name, "SCALE-FACTOR");
                }
            }
            if (!field.divider.empty()) {
                if (dividers != nullptr) {
                    (*dividers)[field.name] = extractNumber<T>(field.divider, false);
                } else {
                    warnUnappliedAttribute(featureName, field.name, "DIVIDER");
                }
            }
        }
    }
}

// The template's body is visible only in this source file, so a further T needs its own
// instantiation here to link.
template void applyCounterAttributes<double>(const std::string&, const CounterTable&, QFormatMap*,
                                             FieldValueMap<double>*, FieldValueMap<double>*);
template void applyCounterAttributes<float>(const std::string&, const CounterTable&, QFormatMap*,
                                            FieldValueMap<float>*, FieldValueMap<float>*);

}  // namespace pwr

std::string counterNameOf(const pwr::OperationMetadata& operation) {
    return pwr::getCounterNameFromInitValue(operation.getName(), "_", "COUNTER");
}
