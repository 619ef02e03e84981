// The bounds of one collection as a collector stamps them: the time stamps of the
// engine's clock and the wall-clock times at start and stop. fill() reports them,
// with the clock and the collector's temp file, in the collector's CollectionData.
#pragma once

#include <cstdint>
#include <string>

#include "plugins/collection_data.h"

namespace pwr {

struct CollectionSpan {
    uint64_t startTSC = 0;
    uint64_t stopTSC = 0;
    uint64_t startTime = 0;  // CLOCK_REALTIME nanoseconds
    uint64_t stopTime = 0;   // CLOCK_REALTIME nanoseconds

    void stampStart();
    void stampStop();
    void fill(CollectionData& data, std::string filePath) const;
};

}  // namespace pwr
