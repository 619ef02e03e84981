// One instant on two clocks: the steady clock the simulated counters run on and
// the clock a record is stamped with. A real driver reads a record's stamp and
// registers back to back with interrupts off; a thread of this process may be
// preempted between the two readings, which on a busy machine would stamp values
// read many milliseconds before. A pair that took longer than `withinNs` is read
// again, so a stamp keeps to its counters' time however busy the machine is.
#pragma once

#include <cstdint>

namespace hxsim {

struct Instant {
    uint64_t steadyNs = 0;
    uint64_t stamp = 0;
};

template <typename SteadyClock, typename StampClock>
Instant readTogether(SteadyClock steady, StampClock stamp, uint64_t withinNs) {
    for (;;) {
        Instant instant;
        instant.steadyNs = steady();
        instant.stamp = stamp();
        if (steady() - instant.steadyNs <= withinNs) return instant;
    }
}

}  // namespace hxsim
