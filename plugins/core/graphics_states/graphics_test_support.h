// Test helpers of the integrated-graphics plug-in: a processor of a given
// model with an integrated GPU in the replay harness's system metadata.
#pragma once

#include <memory>

#include "system/platform_metadata.h"
#include "testing/replay_harness.h"

namespace hxtest {

inline void setProcessor(ReplayHarness& harness, uint8_t model, bool igpu = true) {
    harness.system().setPlatformMetadata(pwr::PLATFORM_CPU, std::make_unique<pwr::CPUMetadata>(6, model, 1));
    harness.system().igfxCapable = igpu ? 1 : 0;
}

// Two IP blocks (Render, Media) with three C-states (RC0, RC1, RC6), 1.28 us per count, and
// the slice bits of zero, one and two active slices, as the set-up stores them.
inline void addTwoBlockCstates(ReplayHarness& harness) {
    harness.addMetricRecord(1, {{"HW-IGFX-CSTATE_CSTATE-COUNTS", "3"},
                                {"HW-IGFX-CSTATE_IP-COUNTS", "2"},
                                {"HW-IGFX-CSTATE_RC6-SCALING-FACTOR", "1.28"},
                                {"HW-IGFX-CSTATE_IP-STRING-NAMES", "Render,Media"},
                                {"HW-IGFX-CSTATE_STRING-NAMES", "RC0,RC1,RC6"},
                                {"HW-IGFX-CSTATE_SLICE-CONCURRENCY-MASK", "0xF0"},
                                {"HW-IGFX-CSTATE_SLICE-CONCURRENCY-BITS", "0x00,0x10,0x30"}});
}

}  // namespace hxtest
