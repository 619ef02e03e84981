// The engine's clocks for a collection: system clock sources, the TSC
// frequency and the synchronisation of every clock with the base clock.
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "base/clock_source.h"
#include "base/log.h"
#include "controller/controller.h"
#include "controller/controller_log.h"
#include "environment/plugin_environment.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "utils/file_utils.h"

using controller_detail::c_controllerLogTag;

using pwr::PW_LOG_WARNING;

namespace {

// Chooses the base clock, finds the TSC frequency and records how other clocks relate to the base
// clock. The calls build on each other: setupSystemClockSources_i sets m_baseClock and adds to
// m_clockSources, setupTSCFrequency_i searches that list and relates the TSC to the base clock,
// and synchronizeClock_i needs the base clock to be set.
constexpr useconds_t c_tscMeasureSleepUs = 10000;
constexpr int c_pairedReadTries = 5;

// One reading of the clock with the base time around it. A reading that was
// preempted has a wide bracket, so the tightest of a few tries is kept and its
// midpoint stands for the moment of the reading.
struct PairedReading {
    uint64_t ticks = 0;
    uint64_t midNs = 0;
};

PairedReading readPaired(pwr::HXClockSource& clock) {
    PairedReading best;
    uint64_t bestWidth = UINT64_MAX;
    for (int i = 0; i < c_pairedReadTries; ++i) {
        const uint64_t before = pwr::getTimevalNano();
        const uint64_t ticks = clock.getTime();
        const uint64_t after = pwr::getTimevalNano();
        // A reading bracketed by 1000 and 1300 ns has width 300 and midpoint 1150, and it replaces
        // one of width 5000. On equal widths the earlier reading stays.
        if (after - before < bestWidth) {
            bestWidth = after - before;
            best = {ticks, before + (after - before) / 2};
        }
    }
    return best;
}

}  // namespace

void Controller::setupSystemClockSources_i(const pwr::SystemMetadata& system) {
    // A base clock that is already set ends the call, so sources are not added twice. If none were
    // found it stays null and a later call tries again.
    if (m_baseClock != nullptr) {
        return;
    }
    const size_t first = m_systemClockSources.size();
    pwr::getHXSystemClockSources(system, m_systemClockSources);
    if (m_systemClockSources.size() == first) {
        return;
    }
    m_baseClock = m_systemClockSources.front();
    // Starting at the old size copies only the new entries to the common list.
    m_clockSources.insert(m_clockSources.end(), m_systemClockSources.begin() + first, m_systemClockSources.end());
    g_pluginEnvironment->referenceClock = m_baseClock;
}

float Controller::inferTSCFrequencyMHz_i(pwr::HXClockSource& tsc) {
    const PairedReading first = readPaired(tsc);
    usleep(c_tscMeasureSleepUs);
    const PairedReading second = readPaired(tsc);
    const double elapsedUs = static_cast<double>(second.midNs - first.midNs) / 1000.0;
    // Ticks per microsecond equal MHz: 30,000,000 ticks in 10,000 us give 3000. The measured time
    // is used because usleep may sleep longer than asked. If no time passed the result is 0.
    return elapsedUs > 0.0 ? static_cast<float>(static_cast<double>(second.ticks - first.ticks) / elapsedUs) : 0.0f;
}

int Controller::setupTSCFrequency_i(pwr::SystemMetadata& system) {
    pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) {
        return -1;
    }
    pwr::HXTSCClock* tscClock = nullptr;
    for (pwr::HXClockSource* clock : m_clockSources) {
        // A failed cast resets the pointer to null, so after the loop it is null unless a TSC
        // clock was found.
        tscClock = dynamic_cast<pwr::HXTSCClock*>(clock);
        if (tscClock != nullptr) {
            break;
        }
    }
    if (cpu->baseOperatingFreqMHz == 0.0f) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING,
                   "WARNING: attempting to infer TSC frequency ... your results will likely be inaccurate!\n");
        // The measurement needs some TSC clock even when the list has none; this local one serves
        // only for that.
        pwr::HXTSCClock standIn;
        cpu->baseOperatingFreqMHz = inferTSCFrequencyMHz_i(tscClock != nullptr ? *tscClock : standIn);
    }
    if (tscClock != nullptr && m_baseClock != nullptr) {
        tscClock->setFreqMHz(cpu->baseOperatingFreqMHz);
        const float baseFreq = m_baseClock->getFreqMHz();
        // The frequency has to be set on the TSC clock before this division. A base clock of 1000
        // MHz and a TSC of 2500 MHz give a ratio of 0.4.
        g_pluginEnvironment->clockToBaseFreqRatio = baseFreq / tscClock->getFreqMHz();
        g_pluginEnvironment->clockFreqMHz = baseFreq;
    }
    return 0;
}

int Controller::synchronizeClock_i(pwr::HXClockSource* clock) {
    pwr::HXClockSync sync;
    // Both times are read back to back, ahead of the other queries, so that they describe nearly
    // the same moment. Side B is the base clock and side A the given one.
    sync.timestampB = m_baseClock->getTime();
    sync.timestampA = clock->getTime();
    sync.freqMHzB = m_baseClock->getFreqMHz();
    sync.freqMHzA = clock->getFreqMHz();
    sync.uuidA = clock->getUUID();
    sync.nameA = clock->getName();
    sync.uuidB = m_baseClock->getUUID();
    sync.nameB = m_baseClock->getName();
    m_clockSyncs.push_back(sync);
    return 0;
}
