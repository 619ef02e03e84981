// Kinds of typed values. The numbers are fixed: they index the helper table,
// appear in type-mismatch warnings and order values of different kinds.
#pragma once

#include <cstdint>

namespace pwr {

enum class DataType : std::uint8_t {
    NONE = 0,
    INT = 1,
    UINT = 2,
    REAL = 3,
    INT_RANGE = 4,
    UINT_RANGE = 5,
    REAL_RANGE = 6,
    HANDLE = 7,
    STRING = 8,
};

// Number of kinds; a type number at or above it is not a kind.
constexpr unsigned c_dataTypeCount = 9;

}  // namespace pwr
