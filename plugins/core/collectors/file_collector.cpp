/*
 * Turns FILE operations into timestamped key/value records in a temp file. configure sorts the
 * messages into lists by trigger, or prints them for a dry run, and opens the temp section when
 * there is something to read. The start, poll and stop calls each run one list through pass_i,
 * which leaves reading and writing to readMessage_i and keeps m_byteCount equal to the bytes of
 * completed passes. finalizeCollection then finishes the section with that count and hands the
 * file over. Immediate reads bypass the section and return parsed pairs.
 */
#include "collectors/file_collector.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>

#include "base/clock_source.h"
#include "base/log.h"
#include "collectors/collector_section.h"
#include "collectors/file_operation.h"
#include "collectors/file_reader.h"
#include "driver/driver_record.h"
#include "hx_configfile_parser/msg_triggers.h"
#include "kit/collector_triggers.h"
#include "operations/input_msg.h"
#include "plugins/collection_data.h"
#include "plugins/plugin_capability.h"
#include "resultfile/collection_descriptor.h"
#include "utils/serializer.h"

HXFileCollector::HXFileCollector() : CollectorPlugin(c_uuid) {
    addCapability(new pwr::PluginCapability("FILE", "Allow Halvorix to perform FILE reads", true));
    addOperation(new pwr::FILEOperation(""));
}

HXFileCollector::~HXFileCollector() = default;

int HXFileCollector::configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata&,
                               std::vector<pwr::Metadata*>&, const std::string& tempPrefix, const std::string&, bool,
                               const std::vector<pwr::HXClockSource*>&, const std::map<int, std::string>& dryRunNames,
                               unsigned) {
    // State of an earlier configure is dropped first, so calling it again does not mix old
    // messages or an old temp file into the new collection.
    m_section.discard();
    for (auto& list : m_messages) list.clear();
    m_dryRun.clear();
    for (const pwr::InputMsg* message : messages) {
        // A null entry ends the list: messages behind it are not looked at.
        if (message == nullptr) break;
        if (dryRunNames.empty()) {
            addMessage_i(*message);
        } else {
            addDryRunMessage_i(*message, dryRunNames);
        }
    }
    if (!dryRunNames.empty()) {
        for (const auto& entry : m_dryRun) {
            PW_LOGS(pwr::PW_LOG_ERROR) << "Plugin: " << entry.first << std::endl;
            std::ostringstream text;
            entry.second.printText(text);
            PW_LOGS(pwr::PW_LOG_ERROR) << text.str();
        }
        return 0;
    }
    bool any = false;
    // Messages whose triggers select none of the lists count as nothing to collect, so no temp
    // file is created for them.
    for (const auto& list : m_messages) any = any || !list.empty();
    if (!any) return 0;

    if (!pwr::createCollectorSection(m_section, tempPrefix, c_tempName,
                                     "ERROR: Cannot create output files because the file system is not writable. \n")) {
        return -1;
    }
    m_byteCount = 0;
    return 1;
}

// Copies what a pass needs out of the message, so later passes do not touch the InputMsg again.
// Operations of other types are left out.
void HXFileCollector::addMessage_i(const pwr::InputMsg& message) {
    FileMsg filed;
    filed.pluginId = static_cast<uint8_t>(message.getPluginId());
    filed.metricId = static_cast<uint8_t>(message.getMetricId());
    filed.msgId = static_cast<uint8_t>(message.getMsgId());
    for (const pwr::Operation* operation : message.getOperations()) {
        if (const auto* file = dynamic_cast<const pwr::FILEOperation*>(operation)) {
            filed.paths.emplace_back(file->getPath(), file->getByteCount());
        }
    }
    const uint8_t mask = pwr::getTriggerMask(message.getActiveTrigger().triggerNames);
    // Bit n of the mask selects list n: a mask of 5 (binary 101) puts a copy into lists 0 and 2.
    // Because these are copies, a path erased from one list stays in the others.
    for (size_t trigger = 0; trigger < m_messages.size(); ++trigger) {
        if ((mask & (1u << trigger)) != 0) m_messages[trigger].push_back(filed);
    }
}

void HXFileCollector::addDryRunMessage_i(const pwr::InputMsg& message, const std::map<int, std::string>& names) {
    // Packs the three ids into one number, the key of the names map: plugin 9, metric 4, message 1
    // give 589824 + 1024 + 1 = 590849. A message without a name there is left out of the listing.
    const int key = message.getPluginId() * 65536 + message.getMetricId() * 256 + message.getMsgId();
    const auto named = names.find(key);
    if (named == names.end()) return;
    pwr::DryRunElem& element = m_dryRun[named->second];
    // Messages that share a name are merged into one element, which keeps the ids of the first; -1
    // marks an element that has none yet.
    if (element.pluginId == -1) {
        element.pluginId = message.getPluginId();
        element.metricId = message.getMetricId();
    }
    const pwr::InputMsg::Trigger& trigger = message.getActiveTrigger();
    for (const pwr::Operation* operation : message.getOperations()) {
        const auto* file = dynamic_cast<const pwr::FILEOperation*>(operation);
        if (file == nullptr) continue;
        const std::string line =
            "FILE ::=> PATH =" + file->getPath() + ", SIZE = " + std::to_string(file->getByteCount());
        for (const std::string& name : trigger.triggerNames) {
            // These two are listed below under their specific names instead, for example as
            // TRACEPOINT, "SCHED".
            if (name != "NOTIFIER" && name != "TRACEPOINT") element.entries[name].push_back(line);
        }
        for (const std::string& name : trigger.tracepointNames) {
            element.entries["TRACEPOINT, \"" + name + "\""].push_back(line);
        }
        for (const std::string& name : trigger.notifierNames) {
            element.entries["NOTIFIER, \"" + name + "\""].push_back(line);
        }
    }
}

int HXFileCollector::readMessage_i(FileMsg& message, uint64_t& written) {
    hx_driver_msg header{};
    // Taken once, before any file is read, so all records of this message in this pass carry the
    // same time even when its contents spread over several.
    header.tsc = pwr::getHXATimestamp();
    header.pluginId = message.pluginId;
    header.metricId = message.metricId;
    header.msgId = message.msgId;
    // One payload list serves all paths of the message, so pairs from different patterns can share
    // a record.
    std::vector<pwr::Payload> payloads(1);
    for (auto it = message.paths.begin(); it != message.paths.end();) {
        std::vector<pwr::ExpandedPath> paths;
        if (!pwr::expandFilePattern(it->first, paths)) {
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: couldn't expand path %s\n", it->first.c_str());
            // A pattern that cannot be expanded is dropped from this trigger's list, so later
            // passes of the trigger neither retry it nor repeat the warning. erase returns the
            // next element, hence no increment on this branch.
            it = message.paths.erase(it);
            continue;
        }
        for (const pwr::ExpandedPath& path : paths) {
            pwr::readFilePath(path, it->second, payloads);
        }
        ++it;
    }
    uint8_t headerBytes[pwr::c_recordHeaderSize];
    for (const pwr::Payload& payload : payloads) {
        // If no file gave a pair, the first payload is still empty and the message writes no
        // record, not even a header.
        if (payload.empty()) break;
        // The length field has 16 bits, so a payload must not be longer than 65535 bytes.
        header.payloadLength = static_cast<uint16_t>(payload.size());
        pwr::encodeRecordHeader(header, headerBytes);
        if (std::fwrite(headerBytes, 1, sizeof(headerBytes), m_section.stream()) != sizeof(headerBytes)) {
            // errno is saved before the log stream is used, as output can change it.
            const int errnum = errno;
            PW_LOGS(pwr::PW_LOG_WARNING) << "fwrite error for header" << ": errnum=" << errnum << ": "
                                         << std::strerror(errnum) << std::endl;
            return -1;
        }
        if (std::fwrite(payload.data(), 1, payload.size(), m_section.stream()) != payload.size()) {
            const int errnum = errno;
            PW_LOGS(pwr::PW_LOG_WARNING) << "fwrite error for payload" << ": errnum=" << errnum << ": "
                                         << std::strerror(errnum) << std::endl;
            return -1;
        }
        written += sizeof(headerBytes) + payload.size();
    }
    return 0;
}

// Bytes are added up in written and reach m_byteCount after the whole list has succeeded. If the
// second message fails, the records of the first are withdrawn too.
int HXFileCollector::pass_i(int trigger) {
    if (!m_section.isOpen()) return -1;
    uint64_t written = 0;
    for (FileMsg& message : m_messages[static_cast<size_t>(trigger)]) {
        // Flushing here makes an error on buffered data show up in the pass that wrote it, while
        // its records can still be taken back.
        if (readMessage_i(message, written) != 0 || std::fflush(m_section.stream()) != 0) {
            // Records of a failed pass are taken back, so the next pass writes
            // where the counted bytes end and the section stays aligned.
            if (!m_section.takeBack(m_byteCount)) {
                PW_LOG(pwr::PW_LOG_WARNING, "WARNING: couldn't take back the records of a failed pass\n");
            }
            return -1;
        }
    }
    m_byteCount += written;
    return 0;
}

int HXFileCollector::startCollection() {
    // The span is stamped before the begin pass, and in stopCollection after the end pass, so it
    // encloses the records of both.
    m_span.stampStart();
    return pass_i(kit::c_triggerBegin);
}

int HXFileCollector::pollCollection() { return pass_i(kit::c_triggerPoll); }

int HXFileCollector::stopCollection() {
    const int result = pass_i(kit::c_triggerEnd);
    m_span.stampStop();
    return result;
}

int HXFileCollector::finalizeCollection(CollectionData& data) {
    // The output and the message lists are cleared before anything can fail, so a failed call
    // leaves no stale result in data.
    data.reset();
    for (auto& list : m_messages) list.clear();
    if (m_section.isOpen() && !pwr::finishCollectorSection(m_section, m_byteCount, "user")) return -1;
    // The engine owns the finished temp file from here on.
    m_span.fill(data, m_section.release());
    return 0;
}

// Accepts every message; the call matters for its side effect. One message with a POLL trigger
// sets m_usesPoll for the life of the collector, and doesSupportLowOverhead answers false from
// then on.
bool HXFileCollector::canCollectMessage(const pwr::InputMsg* message) {
    if (message != nullptr && message->getActiveTrigger().triggerNames.count("POLL") != 0) m_usesPoll = true;
    return true;
}

bool HXFileCollector::doesSupportLowOverhead() const { return !m_usesPoll; }

// Builds the same payloads as a collection pass but parses them back into pairs, which are stored
// on the operation itself. The first path that cannot be read or parsed ends the call with -1;
// pairs added before that stay on the operation.
int HXFileCollector::doImmediateRead(pwr::Operation* operation, const std::string&) {
    auto* file = dynamic_cast<pwr::FILEOperation*>(operation);
    if (file == nullptr) return -1;
    std::vector<pwr::ExpandedPath> paths;
    if (!pwr::expandFilePattern(file->getPath(), paths)) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Couldn't expand path %s\n", file->getPath().c_str());
        return -1;
    }
    for (const pwr::ExpandedPath& path : paths) {
        std::vector<pwr::Payload> payloads(1);
        if (pwr::readFilePath(path, file->getByteCount(), payloads) != 0) {
            const int errnum = errno;
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: read error: errnum=%d: %s", errnum, std::strerror(errnum));
            return -1;
        }
        for (const pwr::Payload& payload : payloads) {
            // A path that yielded no pair leaves its payload empty, and there is nothing to parse.
            if (payload.empty()) continue;
            std::map<std::string, std::string> pairs;
            if (pwr::parseHXKeyValuePayload(reinterpret_cast<const pwr::hx_key_value_payload*>(payload.data()),
                                            payload.size(), pairs) != 0) {
                PW_LOG(pwr::PW_LOG_WARNING, "WARNING: couldn't parse payload\n");
                return -1;
            }
            for (const auto& pair : pairs) file->addPathValuePair(pair.first, pair.second);
        }
    }
    // Reading without error but finding no pair is also reported as a failure.
    return file->getPathValuePairs().empty() ? -1 : 0;
}

int HXFileCollector::doImmediateRead(const pwr::InputMsg* message, Results& results) {
    if (message == nullptr) return -1;
    for (const pwr::Operation* operation : message->getOperations()) {
        if (operation == nullptr) return -1;
        // The message is const while a read stores its pairs on the operation, so the read works
        // on a clone that is freed after its pairs are copied.
        std::unique_ptr<pwr::Operation> clone(operation->clone());
        if (doImmediateRead(clone.get(), "") != 0) return -1;
        // The cast relies on the call above, which returns -1 for anything but a FILEOperation.
        // Pairs are appended to results, and those of earlier operations remain there if a later
        // one fails.
        const auto& pairs = static_cast<pwr::FILEOperation&>(*clone).getPathValuePairs();
        results.insert(results.end(), pairs.begin(), pairs.end());
    }
    return 0;
}
