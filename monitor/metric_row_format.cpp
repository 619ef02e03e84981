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
    {"Metric", 24, 8, 0, 5, FormatMetricName},
    {"Entity", 16, 8, 0, 3, FormatEntity},
    {"Descriptor", 18, 8, 0, 2, FormatDescriptor},
    {"Value", 12, 10, 1, 4, FormatSampleValue},
    {"Unit", 8, 5, 0, 1, FormatUnit},
    {"PID", 8, 6, 0, 0, FormatPid},
}};

int RuleWidth() {
    int width = -1;  // one space fewer than columns
    for (const TopField& field : kTopFields) width += field.width + 1;
    return width;
}

std::string FormatValue(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(2) << value;
    return out.str();
}

std::string FormatPidText(std::uint32_t pid) {
    return pid == 0 || pid == kNoPid ? "-" : std::to_string(pid);
}

}  // namespace qvmon
