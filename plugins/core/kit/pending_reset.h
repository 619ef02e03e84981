// The engine reset a plug-in has been told of and not yet met: the engine calls
// reset() with the TSC of the sample the reset comes with, and the plug-in takes
// the reason when that sample arrives. Which reasons a plug-in accepts, and what
// it does with them, stay with the plug-in.
#pragma once

#include <cstdint>

#include "plugins/plugin.h"

namespace kit {

class PendingReset {
public:
    // What take() gives when no reset is pending for the sample.
    static constexpr uint8_t c_none = Plugin::RESET_OTHER;

    // `initialReason` is what a sample at TSC 0 takes before any reset was recorded.
    explicit PendingReset(uint8_t initialReason = c_none) : m_reason(initialReason) {}

    // Replaces what was pending.
    void record(Plugin::ResetReason reason, uint64_t tsc) {
        m_tsc = tsc;
        m_reason = static_cast<uint8_t>(reason);
    }
    // As record(), refusing (false, nothing recorded) a reason from c_none up.
    bool recordKnown(Plugin::ResetReason reason, uint64_t tsc);
    // The reason recorded for `tsc`, consumed; c_none when there is none.
    uint8_t take(uint64_t tsc);
    void clear() { *this = PendingReset(); }

private:
    uint64_t m_tsc = 0;
    uint8_t m_reason;
};

// Whether the collection recorded any engine resets (the residency reports then carry "Unknown").
bool resetsRecorded();

}  // namespace kit
