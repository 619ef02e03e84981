/*
 * Reads the engine's clocks and converts readings between them. The nano clock reads real time,
 * while the TSC clock prefers a simulated counter and otherwise reads the processor's. The getHXA
 * functions go through the plug-in environment's reference clock, looked up anew on each call, and
 * fall back to neutral values without one. For a conversion, wasClockSynchronized() finds the
 * synchronisation point of a clock and convertTimestamp() scales the distance from it.
 */
#include "base/clock_source.h"

#include <time.h>

#include <cstdint>
#include <cstdio>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "base/log.h"
#include "environment/plugin_environment.h"
#include "utils/cpuid_source.h"

namespace pwr {

const char* const HXNanoClock::c_uuid = "8ad42930-517d-11e5-b970-0800200c9a66";
const char* const HXTSCClock::c_uuid = "5138ffc0-517d-11e5-b970-0800200c9a66";

HXClockSource::HXClockSource(const std::string& uuid, const std::string& name, const std::string& description)
    : m_uuid(uuid), m_name(name), m_description(description) {}

HXNanoClock::HXNanoClock()
    : HXClockSource(c_uuid, "NANO", "A clock_gettime based clock source returning time in nanoseconds since the Epoch") {}

uint64_t HXNanoClock::getTime() { return getTimevalNano(); }

HXTSCClock::HXTSCClock() : HXClockSource(c_uuid, "TSC", "A TSC based clock source") {}

uint64_t HXTSCClock::getTime() {
    // A simulated processor has a counter of its own, at the rate its profile gives.
    uint64_t simulated = 0;
    if (cpuidSource()->readTimeStampCounter(simulated)) {
        return simulated;
    }
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    // Without a time-stamp counter instruction the raw monotonic clock stands in, as nanoseconds:
    // 2 s and 5 ns give 2000000005.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
#endif
}

uint64_t getTimevalNano() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        std::perror("clock_gettime error");
        return 0;
    }
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void getHXSystemClockSources(const SystemMetadata&, std::vector<HXClockSource*>& clocks) {
    clocks.push_back(new HXNanoClock());
    clocks.push_back(new HXTSCClock());
}

// Deletes every clock in the list, including any the caller put there, so each must come from new;
// null entries do no harm.
void freeHXSystemClockSources(std::vector<HXClockSource*>& clocks) {
    for (HXClockSource* clock : clocks) {
        delete clock;
    }
    clocks.clear();
}

namespace {

HXClockSource* referenceClock() {
    return g_pluginEnvironment != nullptr ? g_pluginEnvironment->referenceClock : nullptr;
}

}  // namespace

uint64_t getHXATimestamp() {
    HXClockSource* clock = referenceClock();
    return clock != nullptr ? clock->getTime() : 0;
}

float getHXAFreqMHz() {
    HXClockSource* clock = referenceClock();
    return clock != nullptr ? clock->getFreqMHz() : 0.0f;
}

const std::string& getHXAClockUUID() {
    // Never destroyed: a result's reading may make it first, also one that another thread's
    // exit() lets finish after the statics made since the collection's start are gone.
    static const std::string& c_none = *new std::string;
    HXClockSource* clock = referenceClock();
    return clock != nullptr ? clock->getUUID() : c_none;
}

// The first match wins when a uuid occurs twice. An empty list leaves out as it was, so only the
// return value tells whether out holds the wanted clock.
bool wasClockSynchronized(const std::string& uuid, const std::deque<HXClockSync>& syncs, HXClockSync& out) {
    for (const HXClockSync& sync : syncs) {
        out = sync;
        if (sync.uuidA == uuid) {
            return true;
        }
    }
    return false;
}

uint64_t convertTimestamp(const HXClockSync& sync, uint64_t timestampA) {
    // Written as a negation so that a NaN frequency is caught along with zero and negative ones,
    // before the division.
    if (!(sync.freqMHzA > 0.0f)) {
        PW_LOG(PW_LOG_WARNING, "WARNING: cannot convert a timestamp of clock %s without its frequency!\n",
               sync.nameA.c_str());
        return sync.timestampB;
    }
    // With A at 2000 MHz and B at 1000 MHz the ratio is 0.5; from the point A=1000, B=5000, a
    // reading of 3000 gives 5000 + 2000 * 0.5 = 6000.
    const double ratio = static_cast<double>(sync.freqMHzB) / static_cast<double>(sync.freqMHzA);
    if (timestampA >= sync.timestampA) {
        const double scaled = static_cast<double>(timestampA - sync.timestampA) * ratio;
        // Saturates before the cast, since a double beyond the range of uint64_t has no defined
        // conversion. The test is >= because UINT64_MAX itself rounds up to 2^64 as a double.
        const double room = static_cast<double>(UINT64_MAX - sync.timestampB);
        return scaled >= room ? UINT64_MAX : sync.timestampB + static_cast<uint64_t>(scaled);
    }
    // A reading taken before the synchronisation lies that far before clock B's reading.
    const double back = static_cast<double>(sync.timestampA - timestampA) * ratio;
    // Unsigned subtraction would wrap for a reading from before clock B's zero, so the result
    // stops at 0.
    return back < static_cast<double>(sync.timestampB) ? sync.timestampB - static_cast<uint64_t>(back) : 0;
}

}  // namespace pwr
