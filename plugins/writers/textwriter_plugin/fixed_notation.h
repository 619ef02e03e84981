// Fixed notation of reals as the text writers print them: byte for byte what
// std::to_chars(fixed, decimals) gives, which rounds the exact binary value.
// The values a trace holds mostly take an integer path, many times faster:
// the scaled value is rounded directly whenever it lies clearly away from a
// rounding tie; values too large for it, ties and near-ties, infinities and
// NaN take to_chars itself.
#pragma once

#include <string>

namespace hxwriters {

// Appends `value` with `decimals` digits after the point (none and no point for 0).
void appendFixed(std::string& out, double value, int decimals);

}  // namespace hxwriters
