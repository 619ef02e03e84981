// The one root under which every absolute system path (/sys, /proc hardware
// files, /dev, pci.ids, ...) is resolved. It comes from HX_SYSROOT; unset or
// empty means the real "/". Paths of the running process itself
// (/proc/self/exe) are not rooted.
#pragma once

#include <string>

namespace pwr {

// The root without a trailing "/" ("" for the real root).
std::string sysRoot();

// "<root>" + absolutePath; a relative path is returned unchanged.
std::string sysPath(const std::string& absolutePath);

// The absolute system path named by a rooted path (the root prefix removed).
std::string unrootedPath(const std::string& path);

}  // namespace pwr
