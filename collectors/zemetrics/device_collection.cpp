// Per-device record helpers.
#include "device_collection.h"

#include <cstring>

namespace zemetrics {

// The text ends at the first NUL; an array without one is taken whole, so nothing beyond it is
// read.
std::string device_collection_t::nameText() const {
  const void* nul = std::memchr(name.data(), '\0', name.size());
  const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - name.data()) : name.size();
  return std::string(name.data(), length);
}

}  // namespace zemetrics
