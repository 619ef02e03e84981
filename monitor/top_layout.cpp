#include "top_layout.h"

#include <algorithm>
#include <numeric>

#include "metric_row_format.h"

namespace qvmon {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026, one column
// Narrower metric names are hard to tell apart: the columns ranked below
// kDescribingRank are left out before the names get this narrow.
constexpr std::size_t kReadableMetricWidth = 20;
// Columns from this rank up say what a row's value is (unit, and the entity and
// descriptor that tell rows of one metric apart): the metric name is cut to its
// narrowest before one of them is left out.
constexpr std::int32_t kDescribingRank = 1;

bool IsContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Byte length of the first `width` code points of `text`.
std::size_t PrefixBytes(std::string_view text, std::size_t width) {
    std::size_t bytes = 0;
    for (std::size_t points = 0; bytes < text.size() && points < width; ++points) {
        ++bytes;
        while (bytes < text.size() && IsContinuation(text[bytes])) ++bytes;
    }
    return bytes;
}

// Columns in the order in which they are left out of a narrow terminal.
std::vector<std::size_t> DropOrder() {
    std::vector<std::size_t> order(kTopFields.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [](std::size_t a, std::size_t b) { return kTopFields[a].keep_rank < kTopFields[b].keep_rank; });
    return order;
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuation(c); }));
}

std::string FitText(std::string_view text, std::size_t width) {
    if (DisplayWidth(text) <= width) {
        return std::string(text);
    }
    if (width == 0) {
        return std::string();
    }
    return std::string(text.substr(0, PrefixBytes(text, width - 1))) + std::string(kEllipsis);
}

std::string Cell(std::string_view text, std::size_t width, bool right_aligned) {
    std::string fitted = FitText(text, width);
    const std::string pad(width - DisplayWidth(fitted), ' ');
    return right_aligned ? pad + fitted : fitted + pad;
}

std::size_t TableWidth(const std::vector<std::size_t>& widths) {
    std::size_t total = 0;
    std::size_t visible = 0;
    for (std::size_t w : widths) {
        total += w;
        visible += w > 0 ? 1 : 0;
    }
    return visible == 0 ? 0 : total + visible - 1;
}

std::vector<std::size_t> LayoutTopColumns(int columns, std::size_t longest_name) {
    std::vector<std::size_t> widths;
    for (const TopField& field : kTopFields) widths.push_back(static_cast<std::size_t>(field.width));
    if (columns <= 0) {
        return widths;
    }
    const auto limit = static_cast<std::size_t>(columns);
    const std::vector<std::size_t> order = DropOrder();
    const std::size_t metric = order.back();
    const std::size_t value = order[order.size() - 2];
    auto narrowest = [](std::size_t i) { return static_cast<std::size_t>(kTopFields[i].min_width); };
    auto excess = [&] { return TableWidth(widths) > limit ? TableWidth(widths) - limit : 0; };
    // 1. The other columns shrink, least needed first, each down to its narrowest.
    for (std::size_t i : order) {
        if (i != metric) widths[i] -= std::min(excess(), widths[i] - narrowest(i));
    }
    // 2. Columns are left out, least needed first, until the table would fit with
    //    metric names kept readable, or, before a describing column goes, with
    //    metric names at their narrowest; the values always stay.
    for (std::size_t i : order) {
        if (i == value || i == metric) break;
        const std::size_t kept = widths[metric];
        const bool describing = kTopFields[i].keep_rank >= kDescribingRank;
        widths[metric] = std::min(kept, describing ? narrowest(metric) : kReadableMetricWidth);
        const bool fits = excess() == 0;
        widths[metric] = kept;
        if (fits) break;
        widths[i] = 0;
    }
    // 3. The metric column takes what is left; on a terminal too narrow even for that
    //    it is the only column.
    const std::size_t others = TableWidth(widths) - widths[metric];
    if (limit < others + narrowest(metric)) {
        std::fill(widths.begin(), widths.end(), 0);
        widths[metric] = limit;
        return widths;
    }
    widths[metric] = std::min(widths[metric], limit - others);
    // 4. Room left over goes back, most needed column first; the metric column
    //    grows to show long names whole.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const std::size_t i = *it;
        if (widths[i] == 0) continue;
        const std::size_t wanted =
            std::max(static_cast<std::size_t>(kTopFields[i].width), i == metric ? longest_name : 0);
        const std::size_t room = limit - TableWidth(widths);
        widths[i] += std::min(room, wanted > widths[i] ? wanted - widths[i] : 0);
    }
    return widths;
}

}  // namespace qvmon
