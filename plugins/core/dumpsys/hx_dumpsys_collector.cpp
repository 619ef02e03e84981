/*
 * Files each configured message under the triggers that start it, then turns tool output into
 * records in a temp section file. configure must come first: it fills the per-trigger lists and
 * opens the section that the begin, poll and end passes append to. Each pass goes through pass_i,
 * which adds to m_byteCount only after the whole pass succeeded, so the count marks the end of the
 * last good pass. finalizeCollection closes the section with that count and gives the file away.
 */
#include "dumpsys/hx_dumpsys_collector.h"

#include <ostream>

#include "base/clock_source.h"
#include "base/log.h"
#include "collectors/collector_section.h"
#include "driver/driver_record.h"
#include "dumpsys/dumpsys_operation.h"
#include "hx_configfile_parser/msg_triggers.h"
#include "kit/collector_triggers.h"
#include "operations/input_msg.h"
#include "plugins/collection_data.h"
#include "plugins/plugin_capability.h"
#include "resultfile/collection_descriptor.h"

namespace {

// The record header stores the payload length in 16 bits, so a payload of 65536 bytes would be
// recorded with length 0.
constexpr size_t c_maxPayload = 0xFFFF;

}  // namespace

HXDumpsysCollector::HXDumpsysCollector()
    : CollectorPlugin(c_uuid), m_runner(std::make_unique<pwr::PopenCommandRunner>()) {
    addCapability(new pwr::PluginCapability("DUMPSYS", "Allow Halvorix to perform DUMPSYS reads", true));
    addOperation(new pwr::DUMPSYSOperation());
    // Names from this list are put into the shell command line without quoting, so an entry has to
    // be a plain word.
    m_validCommands.emplace_back("power");
}

HXDumpsysCollector::~HXDumpsysCollector() = default;

// The message is built up in a local list and filed only at the end, so one refused command keeps
// the whole message out of every trigger.
int HXDumpsysCollector::addMessage_i(const pwr::InputMsg& message) {
    DumpsysList list;
    list.pluginId = static_cast<uint8_t>(message.getPluginId());
    list.metricId = static_cast<uint8_t>(message.getMetricId());
    list.msgId = static_cast<uint8_t>(message.getMsgId());
    for (const pwr::Operation* operation : message.getOperations()) {
        // A null entry ends the operations; an operation of another kind is merely passed over.
        if (operation == nullptr) break;
        const auto* dumpsys = dynamic_cast<const pwr::DUMPSYSOperation*>(operation);
        if (dumpsys == nullptr) continue;
        bool valid = false;
        for (const std::string& allowed : m_validCommands) valid = valid || allowed == dumpsys->getCommand();
        if (!valid) {
            PW_LOGS(pwr::PW_LOG_ERROR) << "FATAL: Dumpsys Command Provided in HalvorixConfig.txt file is not valid "
                                       << message.getName() << std::endl;
            return 1;
        }
        list.commands.push_back(dumpsys->getCommand());
    }
    const uint8_t mask = pwr::getTriggerMask(message.getActiveTrigger().triggerNames);
    // Bit n of the mask stands for list n: a mask of binary 101 files one copy in list 0 and
    // another in list 2.
    for (size_t trigger = 0; trigger < m_lists.size(); ++trigger) {
        if ((mask & (1u << trigger)) != 0) m_lists[trigger].push_back(list);
    }
    return 0;
}

int HXDumpsysCollector::configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata&,
                                  std::vector<pwr::Metadata*>&, const std::string& tempPrefix, const std::string&,
                                  bool, const std::vector<pwr::HXClockSource*>&, const std::map<int, std::string>&,
                                  unsigned) {
    // Whatever an earlier configuration left is dropped first, so its messages are not run again
    // and its long-output warning can appear anew.
    m_section.discard();
    for (auto& list : m_lists) list.clear();
    m_warnedLongOutput = false;
    for (const pwr::InputMsg* message : messages) {
        if (message == nullptr) break;
        // The result is not used: a refused message has logged its error, and the others are still
        // filed.
        addMessage_i(*message);
    }
    bool filed = false;
    for (const auto& list : m_lists) filed = filed || !list.empty();
    // With nothing filed no temp file is created.
    if (!filed) return 0;

    if (!pwr::createCollectorSection(m_section, tempPrefix, c_tempName,
                                     "ERROR: Cannot create output files because the file system is not writable.\n")) {
        return -1;
    }
    m_byteCount = 0;
    return 1;
}

// Runs one message's commands and writes their joined output as a single record, adding the
// record's size to `written` only once it is written.
int HXDumpsysCollector::updateDumpsys_i(const DumpsysList& list, uint64_t& written) {
    // The time is taken before the first command runs, so it marks the start of the reading
    // however long the tool takes.
    const uint64_t tsc = pwr::getHXATimestamp();
    std::string output;
    for (const std::string& command : list.commands) {
        // The runner appends, which is what joins the outputs. A command that cannot start ends
        // the message before any of its output is written.
        if (m_runner->run(pwr::androidToolPath("dumpsys") + " " + command, output) != 0) return 1;
    }
    if (output.empty()) return 0;
    if (output.size() > c_maxPayload) {
        // A record holds at most 65535 bytes: the output is cut after its last
        // whole line that fits.
        const size_t lastNewline = output.rfind('\n', c_maxPayload - 1);
        // The search starts at index 65534, so the kept length is never above 65535. With lines of
        // 100 bytes the last newline in range is at 65499 and 65500 bytes stay; with no newline in
        // range the cut is at 65535.
        const size_t keep = lastNewline == std::string::npos ? c_maxPayload : lastNewline + 1;
        if (!m_warnedLongOutput) {
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: dumpsys output of %zu bytes cut to %zu bytes\n", output.size(), keep);
            m_warnedLongOutput = true;
        }
        output.resize(keep);
    }
    hx_driver_msg header{};
    header.tsc = tsc;
    header.pluginId = list.pluginId;
    header.metricId = list.metricId;
    header.msgId = list.msgId;
    header.payloadLength = static_cast<uint16_t>(output.size());
    if (!pwr::writeSectionRecord(m_section.stream(), header, reinterpret_cast<const uint8_t*>(output.data()))) {
        return 1;
    }
    written += pwr::c_recordHeaderSize + output.size();
    return 0;
}

int HXDumpsysCollector::pass_i(int trigger) {
    if (!m_section.isOpen()) return 1;
    uint64_t written = 0;
    for (const DumpsysList& list : m_lists[static_cast<size_t>(trigger)]) {
        // Flushing after each message brings a buffered write error to light within this pass,
        // before its bytes are counted.
        if (updateDumpsys_i(list, written) != 0 || std::fflush(m_section.stream()) != 0) {
            // Records of a failed pass are taken back, so the section stays aligned.
            if (!m_section.takeBack(m_byteCount)) {
                PW_LOG(pwr::PW_LOG_WARNING, "WARNING: couldn't take back the records of a failed pass\n");
            }
            return 1;
        }
    }
    // Counted only here, so during a pass m_byteCount is still the length to which a failure
    // returns the section.
    m_byteCount += written;
    return 0;
}

int HXDumpsysCollector::startCollection() {
    // The start is stamped before the first pass and the stop after the last one, so the span
    // encloses the records of both.
    m_span.stampStart();
    return pass_i(kit::c_triggerBegin);
}

int HXDumpsysCollector::pollCollection() { return pass_i(kit::c_triggerPoll); }

int HXDumpsysCollector::stopCollection() {
    // When the end pass fails, the stop time stays unstamped.
    if (pass_i(kit::c_triggerEnd) != 0) return 1;
    m_span.stampStop();
    return 0;
}

int HXDumpsysCollector::finalizeCollection(CollectionData& data) {
    data.reset();
    for (auto& list : m_lists) list.clear();
    // The byte count goes into finishing the section, so no pass may run after this. On failure
    // the section is not released and stays with the collector.
    if (m_section.isOpen() && !pwr::finishCollectorSection(m_section, m_byteCount, "dumpsys")) return 1;
    // The engine owns the finished temp file from here on.
    m_span.fill(data, m_section.release());
    return 0;
}

int HXDumpsysCollector::doImmediateRead(pwr::Operation*, const std::string&) { return 0; }

int HXDumpsysCollector::doImmediateRead(const pwr::InputMsg*, Results&) { return 0; }
