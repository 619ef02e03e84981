#include <array>
#include <bitset>
#include <memory>
#include <optional>
#include <ostream>

#include "base/temp_paths.h"
#include "buffer/hx_buffer.h"
#include "environment/plugin_environment.h"
#include "base/log.h"
#include "managers/builtin_metrics.h"
#include "managers/metric_manager.h"
#include "managers/org_dumper.h"
#include "managers/writer_manager.h"
#include "resultfile/record_census.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "utils/file_utils.h"
#include "utils/output_file.h"
#include "writer/text_message.h"

namespace {

const char* const c_logTag = "metric-manager";

// Linking an empty buffer rewinds every store and restarts reading from the first record.
void resetForRead(pwr::HXBuffer& buffer) {
    pwr::HXBuffer empty(nullptr, 0, 0);
    buffer.linkProviders(empty);
}

// Records are taken from the buffer a run at a time, which spares a call per record.
using RecordBatch = std::array<const hx_driver_msg*, 256>;
struct RecordRun {
    const hx_driver_msg* const* first;
    size_t count;
    const hx_driver_msg* const* begin() const { return first; }
    const hx_driver_msg* const* end() const { return first + count; }
};

long long metricKey(int pluginId, int metricId) {
    return static_cast<long long>(pluginId) << 32 | static_cast<long long>(metricId) << 16;
}

// The dispatch table as a direct look-up by the record's plug-in id byte, with
// what the passes ask of an id in one byte: whether its messages are known from
// the metadata, whether the table has an entry, whether the first pass has seen
// a record of it and whether the second pass routes its records.
struct FastTable {
    static constexpr uint8_t c_known = 1;
    static constexpr uint8_t c_present = 2;
    static constexpr uint8_t c_routed = 4;
    static constexpr uint8_t c_seen = 8;
    // The result names the id's plug-in by a UUID that no loaded plug-in has.
    static constexpr uint8_t c_unknownPlugin = 16;
    // The id's plug-in could not start its reports: its records are left out.
    static constexpr uint8_t c_notStarted = 32;
    std::array<MetricPlugin*, 256> plugins{};
    std::array<uint8_t, 256> flags{};

    explicit FastTable(const MetricManager::DispatchTable& table) {
        for (const auto& entry : table) {
            if (entry.first >= 0 && entry.first < 256) {
                plugins[entry.first] = entry.second;
                flags[entry.first] |= c_present;
            }
        }
    }
    bool has(uint8_t id, uint8_t flag) const { return (flags[id] & flag) != 0; }
};

// The reset bookkeeping of the first pass. While no system state is known, a
// record only moves its message's last time stamp forward: done through a small
// cache of the entries instead of a map look-up per record.
class ResetTracker {
public:
    explicit ResetTracker(PluginEnvironment& environment) : m_environment(environment) {}

    void record(const hx_driver_msg* msg) {
        const id_config_t id{msg->pluginId, msg->metricId, msg->msgId};
        if (!m_environment.systemStates.empty()) {
            m_environment.checkAndRecordReset(id, msg->tsc);
            return;
        }
        const uint32_t key = static_cast<uint32_t>(id.pluginId) << 16 | id.metricId << 8 | id.messageId;
        // Records of one message often follow each other: the previous record's entry comes first.
        if (key == m_previous.key && m_previous.last != nullptr) {
            *m_previous.last = msg->tsc;
            return;
        }
        Slot& slot = m_slots[(key ^ key >> 7 ^ key >> 13) % c_slots];
        if (slot.last != nullptr && slot.key == key) {
            *slot.last = msg->tsc;
            m_previous = slot;
            return;
        }
        m_environment.checkAndRecordReset(id, msg->tsc);
        const auto entry = m_environment.lastMessageTsc.find(id);
        slot.key = key;
        slot.last = entry != m_environment.lastMessageTsc.end() ? &entry->second : nullptr;
        m_previous = slot;
    }

private:
    static constexpr size_t c_slots = 16;
    struct Slot {
        uint32_t key = 0;
        uint64_t* last = nullptr;
    };
    PluginEnvironment& m_environment;
    std::array<Slot, c_slots> m_slots{};
    Slot m_previous;
};

// Records that no plug-in can take (a damaged file): left out of the results, counted as
// they are, and told once per result.
class LeftOutRecords {
public:
    void add(const hx_driver_msg* msg) { add(msg->pluginId, 1, sizeof(hx_driver_msg) + msg->payloadLength); }
    void add(uint8_t pluginId, uint64_t records, uint64_t bytes) {
        m_records += records;
        m_bytes += bytes;
        m_ids.set(pluginId);
    }
    uint64_t records() const { return m_records; }
    // "<records> records (<bytes> bytes) <why> (<each plug-in id as `label` gives it>)".
    template <class Label>
    std::string text(const char* why, Label label) const {
        std::string ids;
        for (size_t id = 0; id < m_ids.size(); ++id) {
            if (m_ids.test(id)) {
                ids += (ids.empty() ? "" : ", ") + label(id);
            }
        }
        return std::to_string(m_records) + " records (" + std::to_string(m_bytes) + " bytes) " + why + " (" + ids +
               ")";
    }

private:
    uint64_t m_records = 0;
    uint64_t m_bytes = 0;
    std::bitset<256> m_ids;
};

// Metadata records that no plug-in of the result can take: counted by plug-in id.
class LeftOutMetadata {
public:
    void add(int pluginId) {
        ++m_records;
        m_ids.insert(pluginId);
    }
    uint64_t records() const { return m_records; }
    // "<records> metadata records <why> (<each plug-in id as `label` gives it>)".
    template <class Label>
    std::string text(const char* why, Label label) const {
        std::string ids;
        for (const int id : m_ids) {
            ids += (ids.empty() ? "" : ", ") + label(id);
        }
        return std::to_string(m_records) + " metadata records " + why + " (" + ids + ")";
    }

private:
    uint64_t m_records = 0;
    std::set<int> m_ids;
};

// On standard error and, when reports are written, as a note in them.
void reportDamage(const std::string& resultPath, const std::string& losses) {
    PW_LOG(pwr::PW_LOG_ERROR, "ERROR: The result file %s is damaged; left out: %s.\n", resultPath.c_str(),
           losses.c_str());
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->writerStream != nullptr) {
        pwr::TextMessage note;
        note.setMessage("NOTE: The result file is damaged; the results leave out what could not be read: " + losses +
                        ".\n");
    }
}

// The error of a record whose plug-in id has no plug-in in the dispatch table;
// `function` names the caller.
void logCorruptRecord(const hx_driver_msg* msg, const char* function) {
    PW_LOG_TAG(c_logTag, 1, "ERROR: %s Corrupt msg: plugin id %d, metric id %hu, msg id %hu\n", function,
               static_cast<int>(msg->pluginId), static_cast<unsigned short>(msg->metricId),
               static_cast<unsigned short>(msg->msgId));
}

// The collection's time window, copied so that the passes keep it in registers.
struct TimeWindow {
    uint64_t start;
    uint64_t stop;
    bool contains(const hx_driver_msg* msg) const { return msg->tsc >= start && msg->tsc <= stop; }
};

// What the first pass learns: the plug-ins in the order of their first records
// inside the window, the plug-in id of the system handler's records and the
// records no plug-in can take.
struct FirstPassFindings {
    std::vector<std::pair<int, MetricPlugin*>> firstSeen;
    int systemPluginId = -1;
    LeftOutRecords unroutable;
    LeftOutRecords unknownPlugin;
    uint64_t routableRecords = 0;
};

constexpr uint8_t c_describedAndPresent = FastTable::c_known | FastTable::c_present;

// The first pass's findings taken from the census of the result file's records,
// when they are what reading the buffer would give (no dump is written, which
// the caller checks): the census describes the buffer's order over the same time
// window, and no record inside it goes to the system handler, whose states decide,
// in the buffer's order, which records are resets. False when the pass must read.
bool findingsFromCensus(const pwr::RecordCensus* census, const FastTable& fast, const TimeWindow& window,
                        const MetricPlugin* systemHandler, FirstPassFindings& findings) {
    if (census == nullptr || !census->complete() || census->start() != window.start ||
        census->stop() != window.stop) {
        return false;
    }
    const std::vector<uint8_t> firstSeen = census->firstSeen();
    for (const uint8_t id : firstSeen) {
        if ((fast.flags[id] & c_describedAndPresent) == c_describedAndPresent && fast.plugins[id] == systemHandler) {
            return false;
        }
    }
    for (size_t id = 0; id < fast.flags.size(); ++id) {
        const pwr::RecordCensus::Tally& tally = census->tally(static_cast<uint8_t>(id));
        if (tally.records == 0) {
            continue;
        }
        // Each record of an id that no metadata describes is warned about as the pass reads it.
        if (!fast.has(static_cast<uint8_t>(id), FastTable::c_known)) {
            return false;
        }
        if ((fast.flags[id] & c_describedAndPresent) != c_describedAndPresent) {
            findings.unroutable.add(static_cast<uint8_t>(id), tally.records, tally.bytes);
        } else if (fast.has(static_cast<uint8_t>(id), FastTable::c_unknownPlugin)) {
            findings.unknownPlugin.add(static_cast<uint8_t>(id), tally.records, tally.bytes);
        } else {
            findings.routableRecords += tally.records;
        }
    }
    for (const uint8_t id : firstSeen) {
        if ((fast.flags[id] & c_describedAndPresent) == c_describedAndPresent) {
            findings.firstSeen.emplace_back(id, fast.plugins[id]);
        }
    }
    return true;
}

// The raw-record dump of one process call: the ".org" file, its dumpers and the selection.
class DumpSession {
public:
    DumpSession(const std::string& resultPath, const std::vector<std::string>& switches, bool perMessage,
                float clockFreqMHz)
        : m_perMessage(perMessage), m_clockFreqMHz(clockFreqMHz) {
        if (switches.empty()) {
            return;
        }
        m_path = resultPath + ".org";
        // Written beside its name until complete: a failed or interrupted dump leaves no cut file.
        // What an open of the name for writing would refuse is refused here and left as it is; a
        // link at the name leads to the file written, as it leads such an open.
        m_staged = std::make_unique<pwr::StagedOutput>(m_path, pwr::LinkAtPath::Followed);
        m_buffer = std::make_unique<pwr::OutputFileBuffer>(m_staged->createForFinalPath());
        if (!m_buffer->is_open()) {
            PW_LOG(2, "WARNING: told to dump original samples, but couldn't open file %s for writing!\n",
                   m_path.c_str());
            return;
        }
        m_file.rdbuf(m_buffer.get());
        m_dumpAll = switches.front() == "ALL";
        if (!m_dumpAll) {
            m_switches.insert(switches.begin(), switches.end());
        }
        if (!m_perMessage) {
            m_shared = std::make_unique<OrgDumper>(m_clockFreqMHz, false, m_file);
        }
    }

    bool active() const { return m_buffer != nullptr && m_buffer->is_open(); }
    std::ostream& file() { return m_file; }

    // Selection and dumpers for one metadata record, then its text when selected.
    void addMetadata(const pwr::Metadata* record) {
        long long key = -1;
        bool eventTrace = false;
        if (record->getType() == pwr::METADATA_MSG) {
            const auto* msg = static_cast<const pwr::MsgMetadata*>(record);
            key = metricKey(msg->getPluginID(), msg->getMetricID());
            const long long msgKey = OrgDumper::messageKey(msg->getPluginID(), msg->getMetricID(), msg->getMsgID());
            for (const auto& operation : msg->getOperations()) {
                eventTrace = eventTrace || operation->getOperation() == "ETW";
            }
            bool selected = m_dumpAll || m_switches.count(msg->getSwitchName()) != 0;
            for (const auto& group : msg->groupNames()) {
                selected = selected || m_switches.count(group) != 0;
            }
            if (selected && !eventTrace) {
                OrgDumper::metaMap()[msgKey] = msg;
                m_metricKeys.insert(key);
            }
            if (m_perMessage) {
                m_owned.push_back(std::make_unique<OrgDumper>(m_clockFreqMHz, true, m_file));
                m_dumpers[msgKey] = m_owned.back().get();
            } else {
                m_dumpers[msgKey] = m_shared.get();
            }
        } else if (record->getType() == pwr::METADATA_METRIC) {
            const auto* metric = static_cast<const pwr::MetricMetadata*>(record);
            key = metricKey(metric->getPluginID(), metric->getMetricID());
        }
        if (!eventTrace && (m_dumpAll || m_metricKeys.count(key) != 0)) {
            dumpMetadata_i(m_file, record);
        }
    }

    void dumpRecord(const hx_driver_msg* msg, const MetricPlugin* plugin) {
        if (m_metricKeys.count(metricKey(msg->pluginId, msg->metricId)) == 0) {
            return;
        }
        const long long msgKey = OrgDumper::messageKey(msg->pluginId, msg->metricId, msg->msgId);
        OrgDumper* dumper = m_dumpers[msgKey];
        if (dumper == nullptr) {
            PW_LOG(2, "WARNING: no dumper class for msg key %lld?!\n", msgKey);
            return;
        }
        dumper->dump(msg, plugin);
    }

    // Writes what is pending, tells once how many records could not be decoded, and puts
    // the dump under its name; a dump that cannot be written whole is told and removed.
    void flushAll() {
        uint64_t undecodable = 0;
        if (m_shared) {
            m_shared->flush();
            undecodable += m_shared->undecodable();
        }
        for (const auto& entry : m_dumpers) {
            if (entry.second != nullptr && entry.second != m_shared.get()) {
                entry.second->flush();
                undecodable += entry.second->undecodable();
            }
        }
        if (undecodable > 0) {
            PW_LOG(pwr::PW_LOG_ERROR,
                   "ERROR: %llu records in the raw dump %s have payloads that do not fit the operations their "
                   "message's metadata describes (the metadata may be damaged); their lines show the payload "
                   "bytes.\n",
                   static_cast<unsigned long long>(undecodable), m_path.c_str());
        }
        m_file.flush();
        std::string why;
        if (!m_buffer->close()) {
            char text[256] = {};
            pwr::pw_strerror(m_buffer->error(), text, sizeof(text));
            why = text;
            m_staged->abandon();
        } else if (m_staged->commit(why)) {
            return;
        }
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: The raw-record dump %s could not be written: %s.\n", m_path.c_str(),
               why.c_str());
    }

private:
    std::string m_path;
    bool m_perMessage;
    float m_clockFreqMHz;
    std::unique_ptr<pwr::StagedOutput> m_staged;
    std::unique_ptr<pwr::OutputFileBuffer> m_buffer;
    std::ostream m_file{nullptr};
    bool m_dumpAll = false;
    std::set<std::string> m_switches;
    std::set<long long> m_metricKeys;
    std::unique_ptr<OrgDumper> m_shared;
    std::vector<std::unique_ptr<OrgDumper>> m_owned;
    std::map<long long, OrgDumper*> m_dumpers;
};

// First pass over the buffer: the dump, the sorting test, the system handler's
// records and the reset bookkeeping, and the findings. 0, or -1 when the records
// are not sorted. `function` names the caller in the warning of each record whose
// plug-in id no metadata describes.
int firstPass(pwr::HXBuffer& buffer, const pwr::SystemMetadata& system, FastTable& fast, const TimeWindow& window,
              MetricPlugin* systemHandler, DumpSession& dump, FirstPassFindings& findings, const char* function) {
    unsigned long previousTsc = 0;
    bool processing = true;
    std::optional<ResetTracker> resets;
    if (g_pluginEnvironment != nullptr) {
        resets.emplace(*g_pluginEnvironment);
    }
    const bool dumping = dump.active();
    RecordBatch batch;
    for (size_t count; (count = buffer.get_msgs(batch.data(), batch.size())) > 0;) {
        for (const hx_driver_msg* const msg : RecordRun{batch.data(), count}) {
            const uint8_t flags = fast.flags[msg->pluginId];
            if ((flags & c_describedAndPresent) != c_describedAndPresent) {
                if ((flags & FastTable::c_known) == 0) {
                    PW_LOG_TAG(c_logTag, 2, "WARNING: %s ignoring corrupt message for unexpected sid %d\n", function,
                               static_cast<int>(msg->pluginId));
                }
                findings.unroutable.add(msg);
                continue;
            }
            if ((flags & FastTable::c_unknownPlugin) != 0) {
                findings.unknownPlugin.add(msg);
            } else {
                ++findings.routableRecords;
            }
            MetricPlugin* const plugin = fast.plugins[msg->pluginId];
            if (dumping) {
                dump.dumpRecord(msg, plugin);
            }
            if (!window.contains(msg) || !processing) {
                continue;
            }
            if (msg->tsc < previousTsc && MetricManager::checkSorting_i(msg->tsc, previousTsc) != 0) {
                PW_LOG(0, "FATAL: Data doesn't pass basic sorting sanity test!\n");
                if (!dumping) {
                    return -1;
                }
                PW_LOG(0, "org sample dump in progress, will continue printing, but not processing\n");
                processing = false;
                previousTsc = msg->tsc;
                continue;
            }
            previousTsc = msg->tsc;
            if (resets) {
                resets->record(msg);
            }
            if (plugin == systemHandler) {
                plugin->process(system, msg);
                findings.systemPluginId = msg->pluginId;
            }
            if (!fast.has(msg->pluginId, FastTable::c_seen)) {
                fast.flags[msg->pluginId] |= FastTable::c_seen;
                findings.firstSeen.emplace_back(msg->pluginId, plugin);
            }
        }
    }
    if (dumping) {
        dump.flushAll();
    }
    if (!processing) {
        PW_LOG(0, "FATAL: Data didn't pass basic sorting sanity test!\n");
        return -1;
    }
    return 0;
}

}  // namespace

// Never destroyed: a continuous collection makes them at its first period, and
// the stop that ends it at the process's exit (registered at its start, so run
// after statics made later are gone) still hands them its last period.
SystemMetric* MetricManager::getSystemMetricPluginHandler_i() {
    static SystemMetric* const s_system = new SystemMetric;
    return s_system;
}

VOIDMetric* MetricManager::getDefaultMetricPluginHandler_i() {
    static VOIDMetric* const s_void = new VOIDMetric;
    return s_void;
}

int MetricManager::setupMetricPluginTable_i(DispatchTable& table, const pwr::SystemMetadata& system) const {
    DispatchTable fresh;
    fresh[0] = getSystemMetricPluginHandler_i();
    std::map<std::string, MetricPlugin*> byUUID;
    for (const auto& entry : getPlugins()) {
        if (auto* metric = dynamic_cast<MetricPlugin*>(entry.second)) {
            byUUID.emplace(metric->getUUID(), metric);
        }
    }
    for (const auto& entry : system.pluginIds) {
        const auto found = byUUID.find(entry.second);
        fresh[entry.first] = found != byUUID.end() ? found->second : getDefaultMetricPluginHandler_i();
    }
    table.swap(fresh);
    return 0;
}

int MetricManager::checkSorting_i(unsigned long current, unsigned long& previous) {
    if (previous <= current) {
        previous = current;
        return 0;
    }
    PW_LOG(0, "FATAL: unsorted data received! Prev TSC = %llu, Curr TSC = %llu\n",
           static_cast<unsigned long long>(previous), static_cast<unsigned long long>(current));
    return -1;
}

int MetricManager::process(WriterManager* writers, pwr::HXBuffer& buffer, const pwr::SystemMetadata& system,
                           const std::vector<pwr::Metadata*>& metadata, const std::string& resultPath,
                           const std::vector<std::string>& dumpSwitches, bool perMessageDumper,
                           const pwr::RecordCensus* census) {
    WriterStream* stream = writers != nullptr ? writers->getWriterStream() : nullptr;
    m_recordsHanded = 0;
    // Reset bookkeeping and dump look-ups belong to one result.
    OrgDumper::metaMap().clear();
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->systemStates.clear();
        g_pluginEnvironment->resetRecords.clear();
        g_pluginEnvironment->lastMessageTsc.clear();
    }
    DumpSession dump(resultPath, dumpSwitches, perMessageDumper, system.clockFreqMHz);

    DispatchTable table;
    setupMetricPluginTable_i(table, system);
    // The plug-ins may have read a result of an earlier collection or of this one before.
    std::set<MetricPlugin*> reading;
    for (const auto& entry : table) {
        if (entry.second != nullptr && reading.insert(entry.second).second) entry.second->beginResultRead();
    }
    FastTable fast(table);
    MetricPlugin* const systemHandler = getSystemMetricPluginHandler_i();
    MetricPlugin* const defaultHandler = getDefaultMetricPluginHandler_i();
    for (size_t id = 0; id < fast.plugins.size(); ++id) {
        if (fast.plugins[id] == defaultHandler) {
            fast.flags[id] |= FastTable::c_unknownPlugin;
        }
    }
    resetForRead(buffer);

    if (dump.active()) {
        printOrgSampleHeader(dump.file(), "Dumping SYSTEM metadata");
        dumpMetadata_i(dump.file(), &system);
        if (!metadata.empty()) {
            printOrgSampleHeader(dump.file(), "Dumping MSG and METRIC metadata");
        }
    }

    // Metadata a plug-in never gets, or refuses, leaves that plug-in's tables short or empty.
    LeftOutMetadata unmatched;
    LeftOutMetadata refusedMetadata;
    for (const pwr::Metadata* record : metadata) {
        if (record == nullptr) {
            continue;
        }
        const int pluginId = record->getPluginID();
        if (record->getType() == pwr::METADATA_MSG && pluginId >= 0 && pluginId < 256) {
            fast.flags[pluginId] |= FastTable::c_known;
        }
        if (dump.active()) {
            dump.addMetadata(record);
        }
        // An operation record of its own (a register value a feature stored at set-up) names no plug-in.
        if (record->getType() == pwr::METADATA_OPERATION) {
            continue;
        }
        const auto entry = table.find(pluginId);
        if (pluginId < 0 || entry == table.end() || entry->second == nullptr) {
            unmatched.add(pluginId);
        } else if (entry->second->processMetadata(system, record) != 0) {
            refusedMetadata.add(pluginId);
            PW_LOG(2, "ERROR processing metadata message with plugin ID %d\n", pluginId);
        }
    }

    const TimeWindow window{system.startTsc, system.stopTsc};
    FirstPassFindings findings;
    if (dump.active() || !findingsFromCensus(census, fast, window, systemHandler, findings)) {
        findings = FirstPassFindings();
        if (firstPass(buffer, system, fast, window, systemHandler, dump, findings, __PRETTY_FUNCTION__) != 0) {
            return -1;
        }
    }
    std::string losses;
    if (unmatched.records() > 0) {
        losses = unmatched.text("name plug-in ids that no plug-in of the result takes",
                                [](int id) { return std::to_string(id); });
    }
    if (refusedMetadata.records() > 0) {
        losses += (losses.empty() ? "" : "; ") +
                  refusedMetadata.text("could not be used by their plug-ins", [&table](int id) {
                      return "plug-in id " + std::to_string(id) + ": UUID " + table.at(id)->getUUID();
                  });
    }
    if (findings.unroutable.records() > 0) {
        losses += (losses.empty() ? "" : "; ") +
                  findings.unroutable.text("name plug-in ids that the metadata does not describe",
                                           [](size_t id) { return std::to_string(id); });
    }
    if (findings.unknownPlugin.records() > 0) {
        losses += (losses.empty() ? "" : "; ") +
                  findings.unknownPlugin.text("belong to plug-ins that no loaded plug-in library provides",
                                              [&system](size_t id) {
                                                  const auto uuid = system.pluginIds.find(static_cast<int32_t>(id));
                                                  return "plug-in id " + std::to_string(id) + ": UUID " +
                                                         (uuid != system.pluginIds.end() ? uuid->second : "?");
                                              });
    }
    if (findings.unroutable.records() + findings.unknownPlugin.records() > 0 && findings.routableRecords == 0) {
        // No record reaches a plug-in: only those of ids without one are told, each by itself.
        resetForRead(buffer);
        RecordBatch batch;
        for (size_t count; (count = buffer.get_msgs(batch.data(), batch.size())) > 0;) {
            for (const hx_driver_msg* const msg : RecordRun{batch.data(), count}) {
                if (!fast.has(msg->pluginId, FastTable::c_present)) {
                    logCorruptRecord(msg, __PRETTY_FUNCTION__);
                }
            }
        }
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: Nothing usable could be read from the result file %s: %s.\n",
               resultPath.c_str(), losses.c_str());
        return -1;
    }
    if (!losses.empty()) {
        reportDamage(resultPath, losses);
    }

    std::vector<MetricPlugin*> initialised;
    std::set<MetricPlugin*> routable{systemHandler, defaultHandler};
    for (const auto& entry : findings.firstSeen) {
        MetricPlugin* const plugin = entry.second;
        if (plugin == nullptr) {
            PW_LOG_TAG(c_logTag, 1, "ERROR: %s Null plugin\n", __PRETTY_FUNCTION__);
            continue;
        }
        if (plugin->initReports(stream, system) != 0) {
            PW_LOG(2, "WARNING: Plugin could not be initialized (sid = %d)\n", plugin->getId());
            for (size_t id = 0; id < fast.plugins.size(); ++id) {
                const uint8_t flags = fast.flags[id];
                if (fast.plugins[id] == plugin && (flags & c_describedAndPresent) == c_describedAndPresent &&
                    (flags & FastTable::c_unknownPlugin) == 0) {
                    fast.flags[id] |= FastTable::c_notStarted;
                }
            }
            continue;
        }
        initialised.push_back(plugin);
        routable.insert(plugin);
    }

    // Second pass: every record to its plug-in; plug-ins without reports get none,
    // and the system handler's records were taken by the first pass. The default
    // handler drops records and, while no reset is recorded, has nothing to answer
    // for them either: its records are not handed to it.
    const bool resetsRecorded = g_pluginEnvironment != nullptr && !g_pluginEnvironment->resetRecords.empty();
    for (size_t id = 0; id < fast.plugins.size(); ++id) {
        if ((fast.plugins[id] == defaultHandler && !resetsRecorded) || static_cast<int>(id) == findings.systemPluginId) {
            continue;
        }
        if (fast.plugins[id] != nullptr && routable.count(fast.plugins[id]) != 0) {
            fast.flags[id] |= FastTable::c_routed;
        }
    }
    resetForRead(buffer);
    RecordBatch batch;
    LeftOutRecords notStarted;
    LeftOutRecords refused;
    LeftOutRecords outside;
    uint64_t handed = 0;
    for (size_t count; (count = buffer.get_msgs(batch.data(), batch.size())) > 0;) {
        for (const hx_driver_msg* const msg : RecordRun{batch.data(), count}) {
            const uint8_t flags = fast.flags[msg->pluginId];
            const bool inWindow = window.contains(msg);
            if (!inWindow && (flags & c_describedAndPresent) == c_describedAndPresent &&
                (flags & FastTable::c_unknownPlugin) == 0 && static_cast<int>(msg->pluginId) != findings.systemPluginId) {
                outside.add(msg);
            }
            if ((flags & FastTable::c_present) == 0) {
                logCorruptRecord(msg, __PRETTY_FUNCTION__);
                continue;
            }
            if ((flags & FastTable::c_routed) == 0) {
                if ((flags & FastTable::c_notStarted) != 0) {
                    notStarted.add(msg);
                }
                continue;
            }
            if (!inWindow) {
                continue;
            }
            ++handed;
            MetricPlugin* const plugin = fast.plugins[msg->pluginId];
            const uint8_t result = plugin->processMessage(system, msg);
            if (result != MetricPlugin::c_processed) {
                // Records dropped around a reset are meant to go; a failed one is a loss.
                if (result == MetricPlugin::c_processFailed) {
                    refused.add(msg);
                }
                PW_LOG(2, "WARNING: couldn't handle msg with plugin ID %d, metric ID %d, msg ID %d at timestamp %llu\n",
                       msg->pluginId, msg->metricId, msg->msgId, static_cast<unsigned long long>(msg->tsc));
            }
        }
    }

    m_recordsHanded = handed;
    for (MetricPlugin* plugin : initialised) {
        plugin->process(system, nullptr);
        plugin->finalizeReports();
    }
    // A plug-in that cannot start its reports from the file's metadata, or cannot take a
    // record (damaged metadata among the causes), would leave its tables out without a word.
    const auto named = [&fast](size_t id) {
        return "plug-in id " + std::to_string(id) + ": UUID " + fast.plugins[id]->getUUID();
    };
    std::string left;
    if (notStarted.records() > 0) {
        left = notStarted.text("belong to plug-ins that could not start their reports from the file's metadata", named);
    }
    if (refused.records() > 0) {
        left += (left.empty() ? "" : "; ") + refused.text("could not be used by their plug-ins", named);
    }
    // Records that all lie outside the collection give its plug-ins nothing to write.
    if (handed == 0 && outside.records() > 0) {
        left += (left.empty() ? "" : "; ") + outside.text("lie outside the collection's time window",
                                                          [](size_t id) { return std::to_string(id); });
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: Nothing usable could be read from the result file %s: %s.\n",
               resultPath.c_str(), left.c_str());
        return -1;
    }
    if (!left.empty() && notStarted.records() + refused.records() == findings.routableRecords) {
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: Nothing usable could be read from the result file %s: %s.\n",
               resultPath.c_str(), left.c_str());
        return -1;
    }
    if (!left.empty()) {
        reportDamage(resultPath, left);
    }
    return 0;
}

void MetricManager::resetContinuousState() {
    m_handlers.clear();
    m_pluginsToInitialize.clear();
    m_failedPlugins.clear();
}

int MetricManager::processContinuous(WriterManager* writers, pwr::HXBuffer& buffer, const pwr::SystemMetadata& system,
                                     const std::vector<pwr::Metadata*>& metadata, bool final) {
    WriterStream* stream = writers != nullptr ? writers->getWriterStream() : nullptr;
    if (m_handlers.empty()) {
        setupMetricPluginTable_i(m_handlers, system);
    }
    int result = 0;
    resetForRead(buffer);
    for (const hx_driver_msg* msg = buffer.get_msg(); msg != nullptr; msg = buffer.get_msg()) {
        if (msg->payloadLength == 0) {
            PW_LOG_TAG(c_logTag, 2, "WARNING: NULL msg or payload\n");
            continue;
        }
        const uint32_t activeId = static_cast<uint32_t>(msg->pluginId) << 8 | msg->metricId;
        MetricPlugin*& plugin = m_handlers[msg->pluginId];
        if (system.activeMetricPluginIds.count(activeId) == 0 || plugin == nullptr) {
            PW_LOG_TAG(c_logTag, 2, "WARNING: Unrecognized pluginId %d\n", msg->pluginId);
            continue;
        }
        if (m_failedPlugins.count(plugin) != 0) {
            continue;
        }
        if (m_pluginsToInitialize.insert(plugin).second) {
            for (const pwr::Metadata* record : metadata) {
                if (record != nullptr && record->getPluginID() == msg->pluginId &&
                    plugin->processMetadata(system, record) != 0) {
                    PW_LOG_TAG(c_logTag, 2, "WARNING: couldn't process metadata for MP %s\n", plugin->getUUID().c_str());
                    m_failedPlugins.insert(plugin);
                    result = -1;
                    break;
                }
            }
            if (result == 0 && plugin->initReports(stream, system) != 0) {
                PW_LOG_TAG(c_logTag, 2, "WARNING: couldn't initialize reports for MP %s\n", plugin->getUUID().c_str());
                m_failedPlugins.insert(plugin);
                result = -1;
            }
            if (result != 0) {
                m_pluginsToInitialize.erase(plugin);
                break;
            }
        }
        if (plugin->processMessage(system, msg) != 0) {
            PW_LOG(2, "WARNING: couldn't handle msg with plugin ID %d, metric ID %d, msg ID %d at timestamp %llu\n",
                   msg->pluginId, msg->metricId, msg->msgId, static_cast<unsigned long long>(msg->tsc));
        }
    }
    if (final) {
        for (MetricPlugin* plugin : m_pluginsToInitialize) {
            if (plugin->finalizeReports() != 0) {
                PW_LOG(2, "WARNING: could not finalize reports on a plugin!\n");
            }
        }
        resetContinuousState();
    }
    return result;
}
