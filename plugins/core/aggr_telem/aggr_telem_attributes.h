// Turns the optional DATA-FORMAT, SCALE-FACTOR and DIVIDER declarations of a
// feature's counter fields into per-field maps; a feature that does not apply
// one of them passes no map for it and has each such declaration reported.
#pragma once

#include <string>
#include <unordered_map>

#include "utils/pmt_helpers.h"

namespace pwr {

template <typename T>
using FieldValueMap = std::unordered_map<std::string, T>;
using QFormatMap = std::unordered_map<std::string, hx_qformat>;

// Instantiated for double and float. Unparsable numbers arrive as 0 after the parser's warning.
template <typename T>
void applyCounterAttributes(const std::string& featureName, const CounterTable& counters, QFormatMap* qformats,
                            FieldValueMap<T>* scaleFactors, FieldValueMap<T>* dividers);

}  // namespace pwr

namespace pwr {
class OperationMetadata;
}

// The name under which a counter's fields are kept: the COUNTER<n> part of the
// operation's name, as the counter table keys them (the operation's message tag
// holds the counter-file name, which does not tell two operations apart).
std::string counterNameOf(const pwr::OperationMetadata& operation);
