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

}  // namespace hxtest
