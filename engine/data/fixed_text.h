// Fixed notation of a real with a given number of decimals, exactly as
// std::to_chars(fixed) gives it, whatever the value's magnitude: the engine's
// formatter and the text writers print reals through it.
#pragma once

#include <string>

namespace pwr {

// Appends `value` with `decimals` digits after the point (none and no point for 0).
void appendFixedText(std::string& out, double value, int decimals);

}  // namespace pwr
