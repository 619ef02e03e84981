// The time the wall-clock stream runs on: its thread waits an interval, then
// reads the wall clock. A test hands in a timer of its own to step through
// intervals without waiting for them.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>

namespace qd5gen {

class WallclockTimer {
public:
    virtual ~WallclockTimer() = default;
    // Waits one interval; may return early once `stopping` is set.
    virtual void wait(std::chrono::milliseconds interval, const std::atomic<bool>& stopping) = 0;
    // The wall-clock time; false when it cannot be read.
    virtual bool now(timeval* time) = 0;
};

// Streams set up afterwards use `timer` (not owned), or the system's clock for null.
void setWallclockTimer(WallclockTimer* timer);

}  // namespace qd5gen
