// A CPU's sample buffer in the simulated driver: the CPU samples once per
// period from the start of every running span (paused time is not
// sampled); once the buffer holds its capacity, further samples are lost and
// only counted, as a driver reports the samples it could not keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kapsim {

struct BufferFill {
    std::vector<uint64_t> kept;  // times of the samples the buffer holds
    uint64_t dropped = 0;        // samples taken once it was full
};

// spans: [begin, end) in ns, in time order; a sample at begin, begin +
// period, ... while before end.
BufferFill fillBuffer(const std::vector<std::pair<uint64_t, uint64_t>>& spans, uint64_t periodNs, size_t capacity);

}  // namespace kapsim
