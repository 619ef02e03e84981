// Numbers of the configuration files. Unlike the engine's other texts, a
// number that begins with "0" is hexadecimal here (010 is sixteen), as it is
// with "0x", "x" or "X"; every other number is decimal. The shipped files
// write hexadecimal numbers with "0x" and never lead a decimal one with a zero.
#pragma once

#include <cstdint>
#include <string>

namespace pwr {

// The value as strtoull reads it in that base: leading blanks skipped, its
// leading digits only, a leading "-" negating modulo 2^64, 0 without digits.
// errno is ERANGE afterwards when the value does not fit 64 bits.
uint64_t configNumber(const std::string& text);

}  // namespace pwr
