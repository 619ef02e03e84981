// Text of a fixed-size character field of a Level Zero property record: up
// to its first NUL, or the whole field when it holds none.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace zemetrics {

template <size_t N>
std::string FieldToString(const char (&field)[N]) {
  const void* nul = std::memchr(field, '\0', N);
  const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - field) : N;
  return std::string(field, length);
}

}  // namespace zemetrics
