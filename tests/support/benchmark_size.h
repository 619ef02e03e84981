// Size of the input a benchmark builds. The release check runs every
// benchmark once only to see that it still builds and runs, with
// HX_BENCHMARK_SMOKE set: inputs of millions of records then shrink to a size
// that takes moments. Without it a benchmark measures the size it was written for.
#pragma once

#include <cstdlib>

namespace hxbench {

template <class T>
T inputSize(T full, T smoke) {
    const char* flag = std::getenv("HX_BENCHMARK_SMOKE");
    return flag != nullptr && *flag != '\0' ? smoke : full;
}

}  // namespace hxbench
