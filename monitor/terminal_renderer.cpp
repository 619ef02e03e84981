/*
 * Turns the metrics of one tick into text and sends it piece by piece to the output, flushing once
 * when the frame is complete. Render picks the mode; both modes share RenderBody, which sorts the
 * metrics and prints one line for each with the formatter it is given. Header and top-mode rows
 * walk the same kTopFields table, which keeps titles and cells in the same columns.
 */
#include "terminal_renderer.h"

#include <iomanip>
#include <locale>
#include <sstream>

#include "display_text.h"
#include "metric_row_format.h"

namespace qvmon {

namespace {

// Keeps numbers independent of the global locale, which could otherwise print 1234567 with group
// separators.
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
    output_->Clear();
    // The size has to be read here, before the next line moves the vector away.
    output_->Print(FormatHeader(metrics.size(), elapsed_seconds));
    RenderBody(std::move(metrics), FormatTopLine);
}

void TerminalRenderer::RenderLogMode(std::vector<MetricSnapshot> metrics) {
    output_->Print("--- " + clock_->FormatNow() + " ---\n");
    RenderBody(std::move(metrics), FormatLogLine);
    output_->Print("\n");
}

void TerminalRenderer::RenderBody(std::vector<MetricSnapshot> metrics,
                                  const std::function<std::string(const MetricSnapshot&)>& format_line) {
    // The vector is a by-value parameter, so sorting it in place changes nobody else's order.
    SortMetrics(metrics);
    for (const MetricSnapshot& snapshot : metrics) {
        output_->Print(format_line(snapshot));
    }
}

std::string TerminalRenderer::FormatHeader(std::size_t metric_count, std::int32_t elapsed_seconds) {
    std::ostringstream out = ClassicStream();
    const std::string rule(static_cast<std::size_t>(RuleWidth()), '-');
    out << "QVMON - Hardware Monitor" << "  |  " << clock_->FormatNow() << "  |  Elapsed: " << elapsed_seconds
        << "s" << "  |  Metrics: " << metric_count << "\n";
    out << rule << "\n";
    for (const TopField& field : kTopFields) {
        WriteField(out, field, std::string(field.title));
    }
    out << "\n" << rule << "\n";
    return out.str();
}

std::string TerminalRenderer::FormatTopLine(const MetricSnapshot& snapshot) {
    std::ostringstream out = ClassicStream();
    for (const TopField& field : kTopFields) {
        WriteField(out, field, field.format(snapshot));
    }
    out << "\n";
    return out.str();
}

std::string TerminalRenderer::FormatLogLine(const MetricSnapshot& snapshot) {
    std::ostringstream out = ClassicStream();
    // setw pads but does not cut: a text of 10 characters gets 13 leading blanks, while one of 30
    // pushes the rest of the line to the right.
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
    // An unknown process still fills its column: "N/A" is followed by 17 blanks. The switch to
    // std::left is needed because std::right from the PID is still in force on this stream.
    out << " | Process: " << std::left << std::setw(20) << (process_name.empty() ? "N/A" : DisplayText(process_name));
    return out.str();
}

}  // namespace qvmon
