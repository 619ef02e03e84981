// Narrowing of JSON numbers to 32 bits without undefined conversions.
#include "json_number.h"

#include <cmath>

namespace zemetrics {

// Chooses the conversion by how the JSON number is stored: integers are cut to 32 bits directly,
// doubles are truncated and reduced first. For example, -1.5 becomes -1 and then 4294967295.
std::optional<uint32_t> NarrowJsonNumber(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    return static_cast<uint32_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) {
    return static_cast<uint32_t>(static_cast<uint64_t>(value.get<int64_t>()));
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) {
      return std::nullopt;
    }
    constexpr double kTwoTo32 = 4294967296.0;
    double low = std::fmod(std::trunc(number), kTwoTo32);  // exact, in (-2^32, 2^32)
    // fmod keeps the sign of its first operand, and converting a negative double to an unsigned
    // type is undefined.
    if (low < 0) {
      low += kTwoTo32;
    }
    return static_cast<uint32_t>(low);
  }
  return std::nullopt;
}

}  // namespace zemetrics
