// Cell texts and column layout of the top-mode table, and the value and pid
// texts shared by both display modes.
#pragma once

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "metric_snapshot.h"

namespace qvmon {

struct TopField {
    std::string_view title;
    std::int32_t width;      // natural width
    std::int32_t min_width;  // narrowest it is shrunk to before it is left out
    std::int32_t alignment;  // 0 left, otherwise right
    std::int32_t keep_rank;  // on a narrow terminal lower ranks shrink and go first (see LayoutTopColumns)
    std::string (*format)(const MetricSnapshot&);
};

extern const std::array<TopField, 6> kTopFields;

// Width of the table at natural column widths, one space between columns.
int RuleWidth();

// Fixed-point with two decimals in the classic locale ("2400.00", "nan").
std::string FormatValue(double value);

// "-" for a record without a process (pid 0, or the collectors' all-ones marker).
std::string FormatPidText(std::uint32_t pid);

}  // namespace qvmon
