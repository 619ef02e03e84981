// Makes collector-supplied text safe to write to a terminal: control
// characters and malformed UTF-8 bytes are shown as \xNN instead of acting.
#pragma once

#include <string>
#include <string_view>

namespace qvmon {

std::string DisplayText(std::string_view text);

}  // namespace qvmon
