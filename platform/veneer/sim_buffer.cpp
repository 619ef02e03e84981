// The counting of a CPU's sample buffer; see sim_buffer.h.
#include "sim_buffer.h"

#include <algorithm>

namespace kapsim {

BufferFill fillBuffer(const std::vector<std::pair<uint64_t, uint64_t>>& spans, uint64_t periodNs, size_t capacity) {
    BufferFill fill;
    const uint64_t period = std::max<uint64_t>(1, periodNs);
    for (const auto& [begin, end] : spans) {
        if (end <= begin) continue;
        // Samples at begin + k * period for k = 0 .. taken - 1.
        const uint64_t taken = (end - begin + period - 1) / period;
        const uint64_t room = capacity - std::min<uint64_t>(capacity, fill.kept.size());
        const uint64_t kept = std::min(taken, room);
        for (uint64_t k = 0; k < kept; ++k) fill.kept.push_back(begin + k * period);
        fill.dropped += taken - kept;
    }
    return fill;
}

}  // namespace kapsim
