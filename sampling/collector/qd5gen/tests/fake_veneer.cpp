// Time-stamp entry of the driver-abstraction library for the wall-clock
// stream tests: each call answers the next value of a counter per target.
#include <atomic>
#include <cstdint>

namespace {
std::atomic<uint64_t> s_next{5000};
}

extern "C" __attribute__((visibility("default"))) unsigned int VENEER_Get_Time_Stamp(unsigned int count,
                                                                                     uint64_t* time_stamps) {
    const uint64_t value = s_next.fetch_add(10);
    for (unsigned int i = 0; i < count; ++i) {
        time_stamps[i] = value + i;
    }
    return 0;
}
