// Fitting the top-mode table to the terminal: column widths for the terminal's
// width (narrow columns shrink, then the least needed ones are left out, the
// metric column takes spare room for long names), and cell texts cut with an
// ellipsis so no line runs past the right edge and wraps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvmon {

// Terminal columns taken by text that DisplayText made safe (one per code point).
std::size_t DisplayWidth(std::string_view text);

// `text` cut to at most `width` columns; a cut text ends in "…".
std::string FitText(std::string_view text, std::size_t width);

// `text` fitted to `width` columns and padded to it on the left (right-aligned) or right.
std::string Cell(std::string_view text, std::size_t width, bool right_aligned);

// Widths of the top-mode columns (in the order of kTopFields) for a terminal
// `columns` wide; 0 hides a column. With an unknown width (<= 0) the columns keep
// their natural widths. `longest_name` is the widest metric name of the frame.
std::vector<std::size_t> LayoutTopColumns(int columns, std::size_t longest_name);

// Width of a row of the given column widths: the visible columns and one space between each two.
std::size_t TableWidth(const std::vector<std::size_t>& widths);

}  // namespace qvmon
