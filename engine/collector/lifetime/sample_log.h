// What the simulated driver's sample log (HX_SIM_SAMPLE_LOG) tells of a continuous
// collection: the most a sample was stamped after it was due, and the most samples
// the engine took in one fetch. A fetch held past the next sample takes both and
// hands them on as one record, so a test that bounds a record's length by the
// period allows for what its own run recorded, and keeps the bound of one period
// wherever the driver and the engine kept time.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace hx_test {

struct SampleLog {
    uint64_t latestNs = 0;
    uint64_t samplesPerFetch = 1;

    // The longest a record between two samples may be at `periodNs`.
    uint64_t longestRecordNs(uint64_t periodNs) const { return samplesPerFetch * periodNs + latestNs; }
};

// Each line: "<microseconds late> <1 when the engine fetched since the sample before>
// <nanoseconds from the start command to when it was due>".
inline SampleLog readSampleLog(const std::string& path) {
    std::ifstream log(path);
    SampleLog read;
    uint64_t waiting = 0;
    uint64_t lateUs = 0;
    uint64_t dueNs = 0;
    for (int fetched = 0; log >> lateUs >> fetched >> dueNs;) {
        read.latestNs = std::max(read.latestNs, lateUs * 1000);
        waiting = fetched != 0 ? 0 : waiting + 1;
        read.samplesPerFetch = std::max(read.samplesPerFetch, waiting + 1);
    }
    return read;
}

// The log of this test process, set as the driver's setting from the suite's start
// (the driver truncates it at each collection's start) to its end.
inline std::string sampleLogPath() { return testing::TempDir() + "hx_samples." + std::to_string(getpid()); }
inline void beginSampleLog() { setenv("HX_SIM_SAMPLE_LOG", sampleLogPath().c_str(), 1); }
inline void endSampleLog() {
    unsetenv("HX_SIM_SAMPLE_LOG");
    std::remove(sampleLogPath().c_str());
}

}  // namespace hx_test
