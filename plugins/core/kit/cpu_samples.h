// Rules of the per-CPU samples of free-running counters that the continuous
// plug-ins read: when a counter has gone backwards, and the one-time notice
// for samples of a logical processor that has no reporting entity.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kit {

// Whether `current - previous` of a 64-bit counter means it went backwards (it
// restarted, for example across a platform sleep state): a true wrap-around
// leaves a small delta, a restart one from 2^63 up.
inline bool wentBackwards(uint64_t delta) { return delta >= (uint64_t{1} << 63); }

// Warns under `tag`, once per `warned` flag, that the `kind` samples of logical
// processor `cpu` are dropped because it has no reporting entity.
void warnUnmappedCpu(bool& warned, const char* tag, size_t cpu, const char* kind);

}  // namespace kit
