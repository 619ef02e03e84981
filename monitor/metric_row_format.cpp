/*
 * Turns snapshots into table cells. The column table pairs each title and width with the function
 * that produces the cell text, and the rule width is summed from that same table, so changing a
 * column here keeps the two in step. Texts that came from a collector go through DisplayText;
 * numbers are formatted here.
 */
#include "metric_row_format.h"

#include <iomanip>
#include <locale>

#include "display_text.h"

namespace qvmon {

namespace {

constexpr std::uint32_t kNoPid = 0xFFFFFFFFu;

std::string FormatMetricName(const MetricSnapshot& s) { return DisplayText(s.name); }
std::string FormatEntity(const MetricSnapshot& s) { return DisplayText(s.entity); }
std::string FormatDescriptor(const MetricSnapshot& s) { return DisplayText(s.descriptor); }
std::string FormatSampleValue(const MetricSnapshot& s) { return FormatValue(s.value); }
std::string FormatUnit(const MetricSnapshot& s) { return DisplayText(s.unit); }
std::string FormatPid(const MetricSnapshot& s) { return FormatPidText(s.pid); }

}  // namespace

const std::array<TopField, 6> kTopFields = {{
    {"Metric", 24, 0, FormatMetricName},
    {"Entity", 16, 0, FormatEntity},
    {"Descriptor", 18, 0, FormatDescriptor},
    {"Value", 12, 1, FormatSampleValue},
    {"Unit", 8, 0, FormatUnit},
    {"PID", 8, 0, FormatPid},
}};

// With the present columns: 24 + 16 + 18 + 12 + 8 + 8 = 86.
int RuleWidth() {
    int width = 0;
    for (const TopField& field : kTopFields) width += field.width;
    return width;
}

void WriteField(std::ostringstream& out, const TopField& field, const std::string& text) {
    // Alignment sticks to the stream, while setw lasts for one output only, so both are set for
    // every cell.
    out << (field.alignment != 0 ? std::right : std::left);
    if (field.width > 0) {
        out << std::setw(field.width);
    }
    out << text;
}

std::string FormatValue(double value) {
    std::ostringstream out;
    // Otherwise a global locale could bring in a decimal comma or digit grouping.
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(2) << value;
    return out.str();
}

std::string FormatPidText(std::uint32_t pid) {
    return pid == 0 || pid == kNoPid ? "-" : std::to_string(pid);
}

}  // namespace qvmon
