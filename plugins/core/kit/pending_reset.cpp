/*
 * Hands out a recorded reset once, to the sample with exactly its TSC.
 */
#include "kit/pending_reset.h"

#include "environment/plugin_environment.h"

namespace kit {

bool PendingReset::recordKnown(Plugin::ResetReason reason, uint64_t tsc) {
    if (static_cast<int>(reason) >= c_none) return false;
    record(reason, tsc);
    return true;
}

uint8_t PendingReset::take(uint64_t tsc) {
    // A mismatch changes nothing, so the reset stays pending for its own sample.
    if (m_tsc != tsc) return c_none;
    const uint8_t reason = m_reason;
    m_tsc = 0;
    m_reason = c_none;
    return reason;
}

bool resetsRecorded() { return g_pluginEnvironment != nullptr && !g_pluginEnvironment->resetRecords.empty(); }

}  // namespace kit
