// Numbers of the collector's JSON parameters narrowed to the 32 bits of the
// Level Zero settings they feed: a fraction is cut toward zero and the low
// 32 bits of the integer are kept (so -1 gives 4294967295). Doubles are
// reduced modulo 2^32 before any integer conversion, so values far outside
// every integer range stay defined.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace zemetrics {

// Empty for a value that is not a number, and for NaN or an infinity.
std::optional<uint32_t> NarrowJsonNumber(const nlohmann::json& value);

}  // namespace zemetrics
