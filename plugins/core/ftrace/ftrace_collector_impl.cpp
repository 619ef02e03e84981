/*
 * Turns requested events into a tracing set-up and the recorded trace text back into records.
 * configure files each message under the concrete events it asked for, creates the temp section
 * and lets DebugFS prepare tracing; start and stop go straight to DebugFS, which fills in the
 * span's times. finalizeCollection has the readers' texts gathered into one file, and each parsed
 * line is looked up in the same event map to find the messages that get a record.
 */
#include "ftrace/ftrace_collector_impl.h"


#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <ostream>

#include "base/clock_source.h"
#include "base/log.h"
#include "driver/driver_record.h"
#include "environment/plugin_environment.h"
#include "ftrace/debugfs.h"
#include "ftrace/ftrace_operation.h"
#include "ftrace/trace_line.h"
#include "operations/input_msg.h"
#include "plugins/collection_data.h"
#include "resultfile/collection_descriptor.h"
#include "utils/line_reader.h"
#include "utils/output_file.h"

namespace {

// The record's payloadLength has 16 bits: a payload of 65536 bytes would be stored with length 0,
// and a reader of the file would lose its place.
constexpr size_t c_maxPayload = 0xFFFF;

// Takes the error number as an argument so that a caller can save errno before a clean-up call
// changes it.
void errnoWarning(const char* what, int errnum) {
    PW_LOGS(pwr::PW_LOG_WARNING) << what << ": errnum=" << errnum << ": " << std::strerror(errnum) << std::endl;
}

}  // namespace

FTraceCollector::Impl::~Impl() = default;

int FTraceCollector::Impl::addMessage_i(const pwr::InputMsg& message) {
    int added = 0;
    for (const pwr::Operation* operation : message.getOperations()) {
        const auto* ftrace = dynamic_cast<const pwr::FTRACEOperation*>(operation);
        if (ftrace == nullptr) continue;
        // getEventNamesFor hands back a key it does not know as an event name, so an unknown event
        // has to be stopped here or it would be enabled like a real one.
        if (!m_debugFS.isValidEvent(ftrace->getEvent())) {
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: FTrace collector was asked to collect invalid event %s!\n",
                   ftrace->getEvent().c_str());
            continue;
        }
        std::deque<std::string> names;
        m_debugFS.getEventNamesFor(names, ftrace->getEvent());
        for (const std::string& name : names) {
            if (g_pluginEnvironment != nullptr && g_pluginEnvironment->debugLevel >= 3) std::cerr << name << " ";
            // The key is the bare event name, as trace lines carry it: a request for
            // sched:sched_switch is filed under sched_switch.
            m_events[name].push_back(Template{static_cast<uint8_t>(message.getPluginId()),
                                              static_cast<uint8_t>(message.getMetricId()),
                                              static_cast<uint8_t>(message.getMsgId())});
            added = 1;
        }
    }
    return added;
}

int FTraceCollector::Impl::configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                                     const std::string& tempPrefix, bool dryRun) {
    if (dryRun) {
        if (!messages.empty()) {
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: dry-run not implemented for FTrace collector yet\n");
            return -1;
        }
        return 0;
    }
    int counted = 0;
    for (const pwr::InputMsg* message : messages) {
        if (message == nullptr) break;
        counted += addMessage_i(*message);
    }
    // Neither the temp file nor the tracing directory has been touched yet, so answering 0 leaves
    // nothing to undo.
    if (counted == 0) return 0;

    const pwr::TempSectionFile::Failure failure = m_section.create(tempPrefix, c_tempName);
    if (failure == pwr::TempSectionFile::Failure::Create) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: couldn't open output path %s in ftrace collector: %s\n",
               (tempPrefix + c_tempName + "_tmp").c_str(), std::strerror(errno));
        return -1;
    }
    if (failure != pwr::TempSectionFile::Failure::None) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Error leaving space for section descriptor in output file %s: %s\n",
               m_section.path().c_str(), std::strerror(errno));
        return -1;
    }
    m_byteCount = 0;
    std::deque<std::string> events;
    // The map's keys are unique and sorted, so an event wanted by several messages is enabled
    // once.
    for (const auto& event : m_events) events.push_back(event.first);
    // DebugFS puts the tracing state back itself when its set-up fails; only the temp section is
    // left to drop.
    if (m_debugFS.initCollection(system, events) != 0) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: couldn't init tracing debug FS -- no \"FTRACE\" metrics available!\n");
        m_section.discard();
        return -1;
    }
    return 1;
}

int FTraceCollector::Impl::startCollection() { return m_debugFS.startCollection(m_span.startTSC, m_span.startTime); }

int FTraceCollector::Impl::stopCollection() { return m_debugFS.stopCollection(m_span.stopTSC, m_span.stopTime); }

int FTraceCollector::Impl::convertSamples_i(FILE* in) {
    std::string line;
    pwr::TraceLine parsed;
    uint8_t header[pwr::c_recordHeaderSize];
    while (pwr::LineReader::getline(in, line, false) > 0) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty()) continue;
        if (!pwr::parseTraceLine(line, parsed)) {
            // Warned about once per configuration, as a long trace can hold many such lines, for
            // instance notes about lost events.
            if (!m_warnedBadLine) {
                PW_LOGS(pwr::PW_LOG_WARNING) << "skipping trace line without CPU, timestamp and event: " << line
                                             << std::endl;
                m_warnedBadLine = true;
            }
            continue;
        }
        const auto templates = m_events.find(parsed.event);
        if (templates == m_events.end()) continue;
        const std::string payload = pwr::encodeTracePayload(parsed);
        if (payload.size() > c_maxPayload) {
            if (!m_warnedLongLine) {
                PW_LOG(pwr::PW_LOG_WARNING, "WARNING: skipping a trace line of %zu bytes, longer than a record holds\n",
                       line.size());
                m_warnedLongLine = true;
            }
            continue;
        }
        for (const Template& t : templates->second) {
            hx_driver_msg record{};
            record.tsc = parsed.timestamp;
            // The CPU comes from the line's own text, not from the reader that copied it.
            record.cpuidx = parsed.cpu;
            record.pluginId = t.pluginId;
            record.metricId = t.metricId;
            record.msgId = t.msgId;
            record.payloadLength = static_cast<uint16_t>(payload.size());
            pwr::encodeRecordHeader(record, header);
            if (std::fwrite(header, 1, sizeof(header), m_section.stream()) != sizeof(header) ||
                std::fwrite(payload.data(), 1, payload.size(), m_section.stream()) != payload.size()) {
                PW_LOG(pwr::PW_LOG_WARNING, "WARNING: ftrace collector couldn't write message to output file!\n");
                return 1;
            }
            // Counts the bytes of whole records only; the section descriptor is written with this
            // sum.
            m_byteCount += sizeof(header) + payload.size();
        }
    }
    return 0;
}

int FTraceCollector::Impl::finalizeCollection(CollectionData& data) {
    data.reset();
    // A collection that never stopped still ends its readers and puts the tracing settings back.
    m_debugFS.abandonCollection();
    if (!m_section.isOpen()) {
        m_debugFS.releaseReaders();
        return 1;
    }
    // This adds the length of the gathered text to m_byteCount; finishSection_i sets it to zero
    // again before it counts record bytes.
    const int gathered = m_debugFS.finalizeCollection(m_byteCount);
    m_debugFS.releaseReaders();
    if (gathered != 0) return 1;
    const int fd = open(m_debugFS.getOutputPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A forked child's exit would move the read position it shares.
    pwr::keepFromForkedChildren(fd);
    FILE* text = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (text == nullptr) {
        const int errnum = errno;
        // When fdopen fails no stream owns the descriptor, so it is closed by hand; otherwise
        // fclose closes it.
        if (fd >= 0) close(fd);
        errnoWarning("ftrace collector file open error", errnum);
        m_debugFS.removeOutput();
        return 1;
    }
    const int result = finishSection_i(text, data);
    std::fclose(text);
    m_debugFS.removeOutput();
    return result;
}

int FTraceCollector::Impl::finishSection_i(FILE* text, CollectionData& data) {
    m_byteCount = 0;
    if (convertSamples_i(text) != 0) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: couldn't convert ftrace samples into HXA samples\n");
        m_section.discard();
        return 1;
    }
    // The texts are joined CPU after CPU, so time can jump back where one CPU's text ends and the
    // next begins, say from 123456789 to 200. The descriptor therefore names per-CPU sorting.
    const pwr::TempSectionFile::Failure failure =
        m_section.finish({m_byteCount, pwr::SORTING_PER_CPU, pwr::getHXAClockUUID()}, true);
    if (failure == pwr::TempSectionFile::Failure::Rewind) {
        errnoWarning("lseek error in FTraceCollector", errno);
        return 1;
    }
    if (failure == pwr::TempSectionFile::Failure::Descriptor) {
        errnoWarning("write error while writing descriptor in FTraceCollector", errno);
        return 1;
    }
    // A failed sync only warns: the section is complete and is still handed over.
    if (failure == pwr::TempSectionFile::Failure::Sync) errnoWarning("fsync error", errno);
    // The engine owns the finished temp file from here on.
    m_span.fill(data, m_section.release());
    return 0;
}
