/*
 * Runs one driver collection at a time over the process-wide driver connection, in one of two
 * modes. In file mode start sends the start command and launches a thread that drains the driver's
 * stream into the temp file; stop ends the stream, and finalize joins the thread before it closes
 * the file and hands out the figures. In continuous mode no thread runs: the caller alternates
 * continuousTick, which pulls blocks into m_block, with continuousResult, which delivers them. The
 * reader's result is a plain int, so it is read after the join and not before.
 */
#include "hxkernelcollector_plugin/kernel_collection_run.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>
#include <vector>

#include "base/clock_source.h"
#include "base/log.h"
#include "driver/byte_order.h"
#include "driver/driver_protocol.h"
#include "hxkernelcollector_plugin/driver_connection.h"
#include "resultfile/temp_section.h"

namespace {

constexpr const char* c_tag = "kernel-collector";
namespace drv = pwr::driver;

}  // namespace

KernelCollectionRun::~KernelCollectionRun() {
    // The join comes before the close because the reader writes to m_tempFile, and destroying a
    // std::thread that is still joinable terminates the process.
    if (m_reader.joinable()) m_reader.join();
    if (m_tempFile) std::fclose(m_tempFile);
}

void KernelCollectionRun::stamp_i(uint64_t& timestamp, uint64_t& timeval) const {
    timestamp = m_clock ? m_clock->getTime() : 0;
    timeval = pwr::getTimevalNano();
}

int KernelCollectionRun::sendCommand(uint32_t command) {
    if (command < 1 || command > 5) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: invalid command = %u\n", command);
        return -1;
    }
    DriverConnection& connection = driverConnection();
    uint8_t code[4];
    pwr::le::putU32(code, command);
    // The version picks the request: newer drivers answer with 16 bytes of counts, older ones take
    // the same 4-byte code and return nothing.
    if (connection.getDriverVersion() >= drv::c_commandWithCountsFrom) {
        uint8_t counts[16] = {};
        const int rc = connection.do_ioctl(static_cast<int>(drv::c_reqCommand), code, sizeof(code), counts,
                                           sizeof(counts));
        if (rc != 0) {
            // errno is copied first, since the logging calls below may overwrite it.
            const int errnum = errno;
            PW_LOGS_TAG(c_tag, pwr::PW_LOG_WARNING) << "ioctl error while sending command" << ": errnum=" << errnum << ": "
                                         << std::strerror(errnum) << std::endl;
            return -1;
        }
        if (command == drv::c_cmdStop) {
            // The stop reply holds produced in bytes 0-7 and dropped in bytes 8-15. Produced
            // excludes the dropped ones, so 90 produced and 10 dropped are reported as 10 out of
            // 100.
            m_figures.producedSamples = pwr::le::getU64(counts);
            m_figures.droppedSamples = pwr::le::getU64(counts + 8);
            if (m_figures.droppedSamples != 0) {
                PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                           "WARNING: \nWARNING: There were %llu samples dropped out of a total of %llu!\n\n",
                           static_cast<unsigned long long>(m_figures.droppedSamples),
                           static_cast<unsigned long long>(m_figures.producedSamples + m_figures.droppedSamples));
            }
        }
        return 0;
    }
    PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: invoking legacy ioctl command path!\n");
    if (connection.do_ioctl(static_cast<int>(drv::c_reqLegacyCommand), code, sizeof(code), nullptr, 0) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't invoke CMD IOCTL!\n");
        return -1;
    }
    return 0;
}

int KernelCollectionRun::start(pwr::HXClockSource* clock, FILE* tempFile, const std::string& tempPath,
                               bool continuous, uint64_t continuousBufferSize) {
    // A reader left from an earlier collection must end before its file is closed and before
    // m_reader is assigned again, which would terminate the process on a joinable thread.
    if (m_reader.joinable()) m_reader.join();
    if (m_tempFile) std::fclose(m_tempFile);
    m_clock = clock;
    m_tempFile = tempFile;
    m_tempPath = tempPath;
    m_continuous = continuous;
    m_continuousSize = continuousBufferSize;
    m_readerRan = false;
    m_readerResult = 0;
    m_readerBytes = 0;
    m_figures = KernelCollectionFigures();
    m_prevStartTimestamp = m_prevStartTimeval = 0;
    m_block = pwr::ContinuousRecordBlock();
    m_reply.clear();
    // Stamped before the command, as stop stamps after its own, so the reported interval encloses
    // the time the driver was collecting.
    stamp_i(m_figures.startTimestamp, m_figures.startTimeval);
    if (sendCommand(drv::c_cmdStart) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Error starting collection!\n");
        return -1;
    }
    if (m_continuous) return 0;
    try {
        m_reader = std::thread(&KernelCollectionRun::readerThread_i, this);
        // Set after the thread exists: if its creation throws, the flag stays false and finalize
        // fails in file mode.
        m_readerRan = true;
    } catch (const std::system_error&) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: couldn't get a helper thread to start collecting in the kernel collector!\n");
        return -1;
    }
    return 0;
}

// A failed reader leaves the temp file's descriptor bytes reserved (zero), and
// its result fails the join in finalize.
void KernelCollectionRun::readerThread_i() {
    const pwr::StreamRead read = [](void* destination, size_t n) {
        return driverConnection().readData(destination, n);
    };
    const std::string uuid = m_clock ? m_clock->getUUID() : std::string();
    m_readerResult = pwr::drainToTempSection(read, m_tempFile, uuid, m_readerBytes);
}

int KernelCollectionRun::poll() {
    // A refused poll is only warned about; the collection goes on and the caller still gets 0.
    if (driverConnection().do_ioctl(static_cast<int>(drv::c_reqPoll), nullptr, 0, nullptr, 0) != 0)
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Failed to configure driver to collect data using polling mode/cswitch mode.\n");
    return 0;
}

int KernelCollectionRun::stop() {
    if (sendCommand(drv::c_cmdStop) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Error stopping collection!\n");
        return -1;
    }
    stamp_i(m_figures.stopTimestamp, m_figures.stopTimeval);
    return 0;
}

int KernelCollectionRun::finalize(KernelCollectionFigures& figures) {
    // Cleared up front, so a failed join and continuous mode both leave the caller with empty
    // figures.
    figures = KernelCollectionFigures();
    // The join answers the reader's result; without a reader (the collection did
    // not start) it fails.
    if (m_reader.joinable()) m_reader.join();
    const bool joined = m_continuous || (m_readerRan && m_readerResult == 0);
    m_readerRan = false;
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<uint8_t>().swap(m_reply);
    if (!joined) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: join error on the helper thread\n");
    }
    if (m_continuous) return 0;
    // Closing flushes the buffered bytes before the path is handed out, and happens after a failed
    // join too.
    if (m_tempFile) {
        std::fclose(m_tempFile);
        m_tempFile = nullptr;
    }
    if (!joined) {
        return -1;
    }
    // Drivers before the command with counts report none: produced and dropped stay 0.
    figures = m_figures;
    figures.clockUUID = m_clock ? m_clock->getUUID() : std::string();
    figures.tempPath = m_tempPath;
    m_tempPath.clear();
    return 0;
}

// The driver hands over whole records up to the reply's size and keeps the
// rest; it is asked again until it has nothing left, so records of a period
// never wait for a later tick (a period holds more than its polled messages:
// context switches and events come on top). The bound keeps a driver that
// produces faster than it is read from holding the tick forever.
int KernelCollectionRun::continuousTick() {
    constexpr int c_maxReadsPerTick = 64;
    // With m_continuousSize 32 the reply is 68 bytes: a 4-byte length and up to 64 bytes of
    // records.
    const uint64_t capacity = 2 * m_continuousSize;
    if (m_reply.size() != capacity + 4) m_reply.assign(capacity + 4, 0);
    // The window runs from the previous start stamp to this tick's stop stamp. With start at 100
    // and ticks over 200-210 and 300-310, the windows are 100-210 and 200-310.
    m_prevStartTimestamp = m_figures.startTimestamp;
    m_prevStartTimeval = m_figures.startTimeval;
    stamp_i(m_figures.startTimestamp, m_figures.startTimeval);
    for (int read = 0; read < c_maxReadsPerTick; ++read) {
        // The buffer is reused, so the old length is zeroed; a reply that leaves it untouched then
        // counts as empty.
        pwr::le::putU32(m_reply.data(), 0);
        if (driverConnection().do_ioctl(static_cast<int>(drv::c_reqContinuousData), nullptr, 0, m_reply.data(),
                                        m_reply.size()) != 0) {
            std::cerr << "ERROR: couldn't read continuous data!\n";
            return -1;
        }
        const uint32_t length = pwr::le::getU32(m_reply.data());
        // Checked before the append, which would otherwise read past the end of m_reply.
        if (length > capacity) {
            std::cerr << "ERROR: couldn't read continuous data!\n";
            return -1;
        }
        if (length == 0) break;
        m_block.append(m_reply.data() + 4, length);
    }
    stamp_i(m_figures.stopTimestamp, m_figures.stopTimeval);
    return 0;
}

bool KernelCollectionRun::continuousResult(pwr::HXBuffer& buffer, KernelCollectionFigures& figures) {
    // Call this after a successful tick: a failed one has already moved the start stamps but
    // leaves the old stop stamp.
    m_block.deliver(buffer);
    figures = KernelCollectionFigures();
    figures.startTimestamp = m_prevStartTimestamp;
    figures.stopTimestamp = m_figures.stopTimestamp;
    figures.startTimeval = m_prevStartTimeval;
    figures.stopTimeval = m_figures.stopTimeval;
    figures.clockUUID = m_clock ? m_clock->getUUID() : std::string();
    return true;
}
