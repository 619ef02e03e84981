#include "terminal_renderer.h"

#include <algorithm>
#include <iomanip>
#include <locale>
#include <sstream>

#include "display_text.h"
#include "metric_row_format.h"
#include "top_layout.h"

namespace qvmon {

namespace {

// A short terminal gets the header without its two rules, leaving rows for the table.
constexpr int kRowsForRules = 10;

std::size_t HeaderLines(const TerminalSize& size) { return size.rows > 0 && size.rows < kRowsForRules ? 2 : 4; }

std::ostringstream ClassicStream() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    return out;
}

}  // namespace

TerminalRenderer::TerminalRenderer(std::unique_ptr<ITerminalOutput> output, OutputMode mode, IClock* clock)
    : output_(std::move(output)), mode_(mode), clock_(clock) {}

void TerminalRenderer::Render(std::vector<MetricSnapshot> metrics, std::int32_t elapsed_seconds) {
    std::vector<MetricSnapshot> local = std::move(metrics);
    if (mode_ == OutputMode::top) {
        RenderTopMode(std::move(local), elapsed_seconds);
    } else {
        RenderLogMode(std::move(local));
    }
    output_->Flush();
}

void TerminalRenderer::RenderTopMode(std::vector<MetricSnapshot> metrics, std::int32_t elapsed_seconds) {
    const TerminalSize size = output_->Size();
    SortMetrics(metrics);
    std::size_t longest_name = 0;
    for (const MetricSnapshot& snapshot : metrics) {
        longest_name = std::max(longest_name, DisplayWidth(DisplayText(snapshot.name)));
    }
    const std::vector<std::size_t> widths = LayoutTopColumns(size.columns, longest_name);
    output_->Clear();
    output_->Print(FormatHeader(metrics.size(), elapsed_seconds, widths, size));
    // The last line of the screen stays empty: a line break there would scroll the header away.
    std::size_t room = metrics.size();
    if (size.rows > 0) {
        const std::size_t used = HeaderLines(size) + 1;
        room = static_cast<std::size_t>(size.rows) > used ? static_cast<std::size_t>(size.rows) - used : 0;
    }
    const std::size_t shown = metrics.size() <= room ? metrics.size() : (room > 0 ? room - 1 : 0);
    for (std::size_t i = 0; i < shown; ++i) {
        output_->Print(FormatTopLine(metrics[i], widths));
    }
    if (shown < metrics.size() && room > 0) {
        const std::string more = "\xE2\x80\xA6 " + std::to_string(metrics.size() - shown) + " more";
        output_->Print((size.columns > 0 ? FitText(more, static_cast<std::size_t>(size.columns)) : more) + "\n");
    }
}

void TerminalRenderer::RenderLogMode(std::vector<MetricSnapshot> metrics) {
    output_->Print("--- " + clock_->FormatNow() + " ---\n");
    RenderBody(std::move(metrics), FormatLogLine);
    output_->Print("\n");
}

void TerminalRenderer::RenderBody(std::vector<MetricSnapshot> metrics,
                                  const std::function<std::string(const MetricSnapshot&)>& format_line) {
    SortMetrics(metrics);
    for (const MetricSnapshot& snapshot : metrics) {
        output_->Print(format_line(snapshot));
    }
}

std::string TerminalRenderer::FormatHeader(std::size_t metric_count, std::int32_t elapsed_seconds,
                                           const std::vector<std::size_t>& widths, const TerminalSize& size) {
    std::ostringstream line = ClassicStream();
    line << "QVMON - Hardware Monitor" << "  |  " << clock_->FormatNow() << "  |  Elapsed: " << elapsed_seconds
         << "s" << "  |  Metrics: " << metric_count;
    const std::string info = size.columns > 0 ? FitText(line.str(), static_cast<std::size_t>(size.columns)) : line.str();
    std::string titles;
    for (std::size_t i = 0; i < kTopFields.size(); ++i) {
        if (widths[i] > 0) {
            titles += (titles.empty() ? "" : " ") + Cell(kTopFields[i].title, widths[i], kTopFields[i].alignment != 0);
        }
    }
    titles.erase(titles.find_last_not_of(' ') + 1);
    if (HeaderLines(size) == 2) {
        return info + "\n" + titles + "\n";
    }
    const std::string rule(TableWidth(widths), '-');
    return info + "\n" + rule + "\n" + titles + "\n" + rule + "\n";
}

std::string TerminalRenderer::FormatTopLine(const MetricSnapshot& snapshot, const std::vector<std::size_t>& widths) {
    std::string row;
    for (std::size_t i = 0; i < kTopFields.size(); ++i) {
        if (widths[i] > 0) {
            row += (row.empty() ? "" : " ") +
                   Cell(kTopFields[i].format(snapshot), widths[i], kTopFields[i].alignment != 0);
        }
    }
    row.erase(row.find_last_not_of(' ') + 1);
    return row + "\n";
}

std::string TerminalRenderer::FormatLogLine(const MetricSnapshot& snapshot) {
    std::ostringstream out = ClassicStream();
    out << "Metric: " << std::right << std::setw(23) << DisplayText(snapshot.name);
    out << " | " << FormatProcessField(snapshot.pid, snapshot.process_name);
    out << " | Entity: " << DisplayText(snapshot.entity);
    out << " | Descriptor: " << DisplayText(snapshot.descriptor);
    out << " | Value: " << FormatValue(snapshot.value) << " " << DisplayText(snapshot.unit);
    out << " | Timestamp: " << snapshot.timestamp_ns;
    out << " | Duration: " << snapshot.duration_ns << "\n";
    return out.str();
}

std::string TerminalRenderer::FormatProcessField(std::uint32_t pid, const std::string& process_name) {
    std::ostringstream out = ClassicStream();
    out << "PID: " << std::right << std::setw(8) << FormatPidText(pid);
    out << " | Process: " << std::left << std::setw(20) << (process_name.empty() ? "N/A" : DisplayText(process_name));
    return out.str();
}

}  // namespace qvmon
