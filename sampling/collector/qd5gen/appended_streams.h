// Streams appended to a finished trace by reopening it: uncore samples,
// wall-clock and user markers, CPU map, VM switches and context switches.
#pragma once

#include <cstdio>
#include <string>

#include "qd5gen_state.h"

namespace qd5gen {

struct UncoreInput {
    const char* seed;
    uint32_t packages;
    uint32_t cpus;
    std::string eventFile;
    uint32_t eventCount;
};

// Each opens the partial trace with mode 3; *open receives the handle while
// the stream is written (the caller abandons it when a step fails).
uint32_t appendUncoreStream(const std::wstring& trace, const UncoreInput& in, QDRW_HANDLE* open);
uint32_t appendCpuMapStream(const std::wstring& trace, const char* seed, QDRW_HANDLE* open);
uint32_t appendVmSwitchStream(const std::wstring& trace, const char* seed, QDRW_HANDLE* open);
// The wall-clock stream. One that cannot be copied (no wall-clock file, a
// damaged one) is left out and the generation goes on: 0; memory that runs
// out gives 26, so that no trace is published without it as a success.
uint32_t appendSystemMarkers(const std::wstring& trace, const wchar_t* wallclockFile, QDRW_HANDLE* open);
// Missing marker file: logged, 0.
uint32_t appendUserMarkers(const std::wstring& trace, const char* seed, QDRW_HANDLE* open);
uint32_t generateContextSwitchTrace(uint32_t cpus, const char* seed, const int64_t* skews, const uint8_t* mask,
                                    const std::wstring& trace, QDRW_HANDLE* open);

}  // namespace qd5gen
