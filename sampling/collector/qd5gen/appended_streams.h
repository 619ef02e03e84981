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
void appendSystemMarkers(const std::wstring& trace, const wchar_t* wallclockFile);
// Missing marker file: logged, 0.
uint32_t appendUserMarkers(const std::wstring& trace, const char* seed, QDRW_HANDLE* open);
uint32_t generateContextSwitchTrace(uint32_t cpus, const char* seed, const int64_t* skews, const uint8_t* mask,
                                    const std::wstring& trace, QDRW_HANDLE* open);

}  // namespace qd5gen
