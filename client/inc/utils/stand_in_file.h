// The bound on a stand-in's settings file (a simulated machine's profile, a test
// driver's scenario), which is read whole before it is parsed: a file larger than
// any such file can soundly be (a huge file or a disk image named by mistake) is
// refused with a line that says so, before it is read into memory. The largest
// sound file is a profile of a machine with many units: 65,534 CPUs, the most a
// profile may describe, with 4 KiB of CPUID leaves and registers of their own for
// each fit in it.
#pragma once

#include <cstdint>

namespace pwr {

constexpr uint64_t c_standInFileLimit = uint64_t{256} << 20;

}  // namespace pwr
