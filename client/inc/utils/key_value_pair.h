// A (key, value) pair of configuration texts, the form in which feature
// settings reach metric plug-ins and the chipset register helpers.
#pragma once

#include <string>
#include <utility>

namespace pwr {

using KeyValuePair = std::pair<std::string, std::string>;

}  // namespace pwr
