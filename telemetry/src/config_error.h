// The configuration error: the JSON library's other_error with id 501, so
// every rejected configuration maps to one result code at the C boundary.
#pragma once

#include <string>

namespace qv::core {

[[noreturn]] void ThrowConfigError(const std::string& text);

}  // namespace qv::core
