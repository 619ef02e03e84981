// One collection of the kernel-driver collector: start and stop commands to the
// driver, the reader thread draining the driver's record stream into the temp
// file (file mode), polls, and the self-paced blocks of continuous mode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "resultfile/record_stream.h"

namespace pwr {
class HXBuffer;
class HXClockSource;
}  // namespace pwr

// The figures a finished collection (or a continuous window) reports.
struct KernelCollectionFigures {
    uint64_t startTimestamp = 0, stopTimestamp = 0;
    uint64_t startTimeval = 0, stopTimeval = 0;
    uint64_t producedSamples = 0, droppedSamples = 0;
    std::string clockUUID;
    std::string tempPath;
};

class KernelCollectionRun {
public:
    KernelCollectionRun() = default;
    ~KernelCollectionRun();
    KernelCollectionRun(const KernelCollectionRun&) = delete;
    KernelCollectionRun& operator=(const KernelCollectionRun&) = delete;

    // Starts a collection; every figure of an earlier one is cleared first. In file
    // mode `tempFile` (positioned behind its 47 reserved bytes, owned by the run from
    // here on) receives the stream; in continuous mode the driver's blocks are fetched
    // by ticks of 2 x `continuousBufferSize` + 4 bytes. 0 or -1.
    int start(pwr::HXClockSource* clock, FILE* tempFile, const std::string& tempPath, bool continuous,
              uint64_t continuousBufferSize);
    // Stops the driver, which then delivers the rest of its records and its END records. 0 or -1.
    int stop();
    // Always 0.
    int poll();
    // Joins the reader (when one was started), closes the temp file and fills `figures`;
    // -1 in file mode when no reader ran or it failed.
    int finalize(KernelCollectionFigures& figures);
    // Fetches every record the driver holds. 0 or -1.
    int continuousTick();
    // Puts the complete records of the last blocks into `buffer` and reports the window.
    bool continuousResult(pwr::HXBuffer& buffer, KernelCollectionFigures& figures);

    // Sends a collection command (1 start, 2 stop; 1-5 are valid). 0 or -1.
    int sendCommand(uint32_t command);

private:
    void readerThread_i();
    void stamp_i(uint64_t& timestamp, uint64_t& timeval) const;

    pwr::HXClockSource* m_clock = nullptr;
    FILE* m_tempFile = nullptr;
    std::string m_tempPath;
    bool m_continuous = false;
    uint64_t m_continuousSize = 0;
    std::thread m_reader;
    bool m_readerRan = false;  // a reader thread was started for this collection
    int m_readerResult = 0;    // 0, or -1 when the reader could not keep the records
    uint64_t m_readerBytes = 0;
    KernelCollectionFigures m_figures;
    uint64_t m_prevStartTimestamp = 0, m_prevStartTimeval = 0;
    pwr::ContinuousRecordBlock m_block;
    std::vector<uint8_t> m_reply;  // the continuous reply buffer, allocated once per collection
};
