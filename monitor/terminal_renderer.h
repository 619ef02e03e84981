// Draws one frame per tick: a redrawn table in top mode or an appended block
// of lines in log mode, from the aggregator's latest snapshots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli_parser.h"
#include "clock.h"
#include "metric_snapshot.h"
#include "terminal_output.h"

namespace qvmon {

class TerminalRenderer {
public:
    // The clock is not owned and must outlive the renderer.
    TerminalRenderer(std::unique_ptr<ITerminalOutput> output, OutputMode mode, IClock* clock);

    void Render(std::vector<MetricSnapshot> metrics, std::int32_t elapsed_seconds);

    // One table row: every cell padded to its column's width, the columns joined
    // with nothing between them.
    static std::string FormatTopLine(const MetricSnapshot& snapshot);
    static std::string FormatLogLine(const MetricSnapshot& snapshot);
    static std::string FormatProcessField(std::uint32_t pid, const std::string& process_name);

private:
    void RenderTopMode(std::vector<MetricSnapshot> metrics, std::int32_t elapsed_seconds);
    void RenderLogMode(std::vector<MetricSnapshot> metrics);
    void RenderBody(std::vector<MetricSnapshot> metrics,
                    const std::function<std::string(const MetricSnapshot&)>& format_line);
    std::string FormatHeader(std::size_t metric_count, std::int32_t elapsed_seconds);

    std::unique_ptr<ITerminalOutput> output_;
    OutputMode mode_;
    IClock* clock_;
};

}  // namespace qvmon
