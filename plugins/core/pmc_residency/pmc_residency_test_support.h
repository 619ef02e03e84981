// Test helper of the PMC residency plug-in: the s0ix-subs-res message of a
// machine with counters S0i2.0 (bits 31:0) and S0i2.1 (bits 15:0) on a
// 2400 MHz clock, as a collection stores it.
#pragma once

#include "system/message_metadata.h"
#include "testing/replay_harness.h"

namespace hxtest {

inline void addS0ixSubstateCounters(ReplayHarness& harness) {
    harness.system().clockFreqMHz = 2400.0f;
    pwr::MsgMetadata& message =
        harness.addMessage(1, 0, "PMC Residency: s0ix-subs-res", {"BEGIN", "END"},
                           {"SSRAMBASE_COUNTER-OFFSET:S0i2.0", "PWRMBASE_COUNTER-OFFSET:S0i2.1"});
    message.getOperations()[0]->addValue("S0IX-SUBS-RES_BIT-RANGE", "31:0");
    message.getOperations()[1]->addValue("S0IX-SUBS-RES_BIT-RANGE", "15:0");
}

}  // namespace hxtest
