// Ordered set of unique values used for the key, category, trigger, group and
// tracepoint names of operations, messages and their records.
#pragma once

#include <set>

namespace pwr {

template <class T>
using PWSet = std::set<T>;

}  // namespace pwr
