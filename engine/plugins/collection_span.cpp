/*
 * Reads the engine's clock and then the wall clock at each end of a collection and copies both
 * pairs out, while fill leaves the sample counts as they were.
 */
#include "plugins/collection_span.h"

#include <utility>

#include "base/clock_source.h"

namespace pwr {

void CollectionSpan::stampStart() {
    startTSC = getHXATimestamp();
    startTime = getTimevalNano();
}

void CollectionSpan::stampStop() {
    stopTSC = getHXATimestamp();
    stopTime = getTimevalNano();
}

void CollectionSpan::fill(CollectionData& data, std::string filePath) const {
    data.startTimestamp = startTSC;
    data.stopTimestamp = stopTSC;
    data.startTimeval = startTime;
    data.stopTimeval = stopTime;
    data.clockUUID = getHXAClockUUID();
    data.filePath = std::move(filePath);
}

}  // namespace pwr
