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
    std::int32_t width;      // minimum width in characters; 0 or less sets none
    std::int32_t alignment;  // 0 left, otherwise right
    std::string (*format)(const MetricSnapshot&);
};

extern const std::array<TopField, 6> kTopFields;

// Width of each rule line of the table: the sum of the column widths.
int RuleWidth();

// Writes one cell: `text` padded with blanks to the field's width on the side its
// alignment says. A longer text is written whole and pushes what follows it right.
void WriteField(std::ostringstream& out, const TopField& field, const std::string& text);

// Fixed-point with two decimals in the classic locale ("2400.00", "nan").
std::string FormatValue(double value);

// "-" for a record without a process (pid 0, or the collectors' all-ones marker).
std::string FormatPidText(std::uint32_t pid);

}  // namespace qvmon
