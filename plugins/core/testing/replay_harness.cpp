/*
 * Builds a small simulated machine and replays made-up driver records through a metric plug-in,
 * keeping what reaches the writers. The constructor resets process-wide registries and installs
 * the topology; callers then add metadata, resets and records, which the harness stores until a
 * run. A direct run gives the plug-in its metadata, sets up the reports, delivers the records in
 * TSC order and closes the reports. A managed run first rebuilds message and metric metadata under
 * the plug-in's registered id, then sends the records through a buffer. Both paths share the
 * metadata view, the record list and the plug-in id, so the id has to be right before anything is
 * stored under it.
 */
#include "testing/replay_harness.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "buffer/backing_store.h"
#include "buffer/hx_buffer.h"
#include "data/process.h"
#include "data/unique_id.h"
#include "entity/entity_handle.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "managers/metric_manager.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "messages/table_message.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "writer/metric_container_info_message.h"
#include "writer/text_notes.h"

namespace hxtest {

// Matches whole titles, since the prefix ends in " @": asking for "A" does not return points of "A
// B". The cut is one character short of the prefix, which leaves the "@" at the start of each
// result.
std::vector<std::string> timedPoints(const TableDumpWriter& writer, const std::string& metric) {
    std::vector<std::string> out;
    const std::string prefix = "point " + metric + " @";
    for (const std::string& line : writer.lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(line.substr(prefix.size() - 1));
        }
    }
    return out;
}

// The base class sees the container first, so the lines it adds come before the notes, and the
// notes before the static rows. A container without notes or a static table is complete after the
// base call and gives 0.
int ReplayWriter::writeMessage(const pwr::MetricContainerInfoMessage& message) {
    TableDumpWriter::writeMessage(message);
    if (const pwr::TextNotes* notes = message.getTextInfo()) {
        const auto before = notes->getNotes().find(pwr::TextNotes::BEFORE_TABLE);
        if (before != notes->getNotes().end()) {
            for (const std::string& note : before->second) {
                lines.push_back("note: " + note);
            }
        }
    }
    if (const pwr::TableMessage* table = message.getStaticTableRowInfo()) {
        return TableDumpWriter::writeMessage(*table);
    }
    return 0;
}

int ReplayWriter::writeMessage(const pwr::Metric& metric) {
    // Quiet mode returns before any name or line is stored, so memory does not grow with the
    // number of points in a long replay.
    if (quiet) {
        ++metricCalls;
        return 0;
    }
    for (const pwr::DataElement* element : metric.getData().elements) {
        if (element->getEntity() != nullptr) entityPaths.insert(element->getEntity()->getQualifiedName());
    }
    return TableDumpWriter::writeMessage(metric);
}

int ReplayWriter::writeMessage(const pwr::TableMessage& table) {
    for (auto entity = table.entityBegin(); entity != table.entityEnd(); ++entity) {
        entityPaths.insert((*entity)->getQualifiedName());
    }
    return TableDumpWriter::writeMessage(table);
}

// The id registry and the process list are singletons that outlive a harness, so both are emptied
// before the topology is built; otherwise ids from an earlier harness would carry over. The
// environment gets its writer stream here, before a plug-in can create metrics.
ReplayHarness::ReplayHarness(const ReplayTopology& topology) {
    pwr::UniqueId::destroy();
    pwr::UniqueId::initialize();
    pwr::ProcessManager::instance().clear();
    m_env.env.writerStream = &m_stream;
    m_system.clockFreqMHz = 1000.0f;
    m_system.startTsc = 1000;
    // The largest 64-bit value, so no record's TSC can lie past the stop time.
    m_system.stopTsc = ~0ULL;
    m_system.appVersion = 0x07EA0100;
    m_system.driverVersion = 0x21000;
    installTopology_i(topology);
    const std::string layout =
        (std::filesystem::temp_directory_path() / ("hx_replay_layout_" + std::to_string(getpid()) + ".txt")).string();
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the parser opens it. The process id in the file name keeps test
    // processes running side by side from overwriting each other's layout.
    std::ofstream(layout, std::ios::binary) << "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=HW-CPU-CSTATE\n";
    pwr::WriterInterfaceConfigFileParser::instance()->parse({layout}, m_system);
    std::filesystem::remove(layout);
}

// This body runs before the members are destroyed, so the singletons are emptied while m_env and
// m_system still exist.
ReplayHarness::~ReplayHarness() {
    pwr::WriterInterfaceConfigFileParser::instance()->destroy();
    m_env.env.topologyManager = nullptr;
    pwr::ProcessManager::instance().clear();
    pwr::UniqueId::destroy();
}

// Numbers CPUs consecutively, thread by thread, then core by core, then package by package. With
// the defaults, CPUs 0 and 1 share core 0 and CPUs 2 and 3 share core 1. Trees without dies are
// built node by node; trees with dies are first written out as text and built in one call.
void ReplayHarness::installTopology_i(const ReplayTopology& t) {
    auto cpu = std::make_unique<pwr::CPUMetadata>(t.family, t.model, 1);
    int number = 0;
    std::string described;  // "cpu package core core-type die module" per CPU, for trees with dies
    for (int p = 0; p < t.packages; ++p) {
        for (int c = 0; c < t.coresPerPackage; ++c) {
            for (int h = 0; h < t.threadsPerCore; ++h) {
                // Core numbers run on across packages: with two cores per package, package 1 holds
                // cores 2 and 3.
                const int core = p * t.coresPerPackage + c;
                if (t.diesPerPackage > 0) {
                    // Integer division spreads the cores over the dies in contiguous blocks: four
                    // cores on two dies give dies 0, 0, 1, 1. Die numbers start again at 0 in each
                    // package.
                    const int die = c * t.diesPerPackage / t.coresPerPackage;
                    described += std::to_string(number++) + " " + std::to_string(p) + " " + std::to_string(core) +
                                 " 0 " + std::to_string(die) + " -1 ";
                } else {
                    cpu->getCPUTopology().addNode(number++, core, -1, p);
                }
            }
        }
    }
    if (!described.empty()) {
        cpu->getCPUTopology().buildTopology(described, 0);
    }
    cpu->getCPUTopology().setUniqueID_i();
    cpu->busFreqMHz = t.busMHz;
    cpu->lfmFreqMHz = t.lfmMHz;
    cpu->hfmFreqMHz = t.hfmMHz;
    cpu->baseOperatingFreqMHz = t.baseMHz;
    // Ownership moves to m_system here, so the tree and the frequencies must be complete by now;
    // cpu is null afterwards. The data handles are reset last because they are given the finished
    // system.
    m_system.setPlatformMetadata(pwr::PLATFORM_CPU, std::move(cpu));
    pwr::DataHandleProvider::resetTopology(m_system);
}

// Returns the new output text followed by the new error text, so the two are not interleaved by
// time. Capping the start at the current size keeps substr from throwing if a logger's text has
// become shorter than the remembered mark.
std::string ReplayHarness::takeLog() {
    const std::string output = m_env.output.all();
    const std::string error = m_env.error.all();
    std::string fresh = output.substr(std::min(m_seenOutput, output.size())) +
                        error.substr(std::min(m_seenError, error.size()));
    m_seenOutput = output.size();
    m_seenError = error.size();
    return fresh;
}

// Stamps the record with the current plug-in id, so setPluginId belongs before this call. The
// returned reference survives further additions, because the vector moves only the owning
// pointers, but it ends with runThroughManager, which replaces message and metric records by
// copies.
pwr::MsgMetadata& ReplayHarness::addMessage(int metricId, int msgId, const std::string& name,
                                            std::initializer_list<const char*> triggers,
                                            std::initializer_list<const char*> operations) {
    auto record = std::make_unique<pwr::MsgMetadata>(m_pluginId, metricId, msgId);
    record->setMsgName(name);
    for (const char* trigger : triggers) {
        record->triggerNames().insert(trigger);
    }
    for (const char* operation : operations) {
        // Every operation is declared 8 bytes wide, the size of one value in an addCounters
        // payload.
        record->addOperation(std::make_unique<pwr::OperationMetadata>(operation, "MSR", 8));
    }
    pwr::MsgMetadata& ref = *record;
    m_metadataView.push_back(record.get());
    m_metadata.push_back(std::move(record));
    return ref;
}

pwr::MetricMetadata& ReplayHarness::addMetricRecord(int metricId, std::vector<std::pair<std::string, std::string>> values) {
    auto record = std::make_unique<pwr::MetricMetadata>(m_pluginId, metricId);
    for (auto& [key, value] : values) {
        record->addValue(key, value);
    }
    pwr::MetricMetadata& ref = *record;
    m_metadataView.push_back(record.get());
    m_metadata.push_back(std::move(record));
    return ref;
}

// The record must not be null. It keeps whatever plug-in id it was made with.
pwr::Metadata& ReplayHarness::addMetadata(std::unique_ptr<pwr::Metadata> record) {
    pwr::Metadata& ref = *record;
    m_metadataView.push_back(record.get());
    m_metadata.push_back(std::move(record));
    return ref;
}

void ReplayHarness::addRecord(uint64_t tsc, uint16_t cpu, uint8_t metricId, uint8_t msgId, std::vector<uint8_t> payload) {
    m_records.push_back({tsc, cpu, metricId, msgId, std::move(payload)});
}

void ReplayHarness::addCounters(uint64_t tsc, uint16_t cpu, uint8_t metricId, uint8_t msgId,
                                std::initializer_list<uint64_t> values) {
    addRecord(tsc, cpu, metricId, msgId, u64s(values));
}

// The key holds the plug-in id in force now, so set the id first. A second reset for the same
// metric, message and TSC replaces the state of the first.
void ReplayHarness::addReset(uint8_t metricId, uint8_t msgId, uint64_t tsc, uint32_t state) {
    m_env.env.resetRecords[reset_record_t{static_cast<uint8_t>(m_pluginId), metricId, msgId, tsc}] = state;
}

// Copies values in host byte order without gaps: two values make 16 bytes, the second starting at
// offset 8.
std::vector<uint8_t> ReplayHarness::u64s(std::initializer_list<uint64_t> values) {
    std::vector<uint8_t> bytes(values.size() * 8);
    size_t offset = 0;
    for (uint64_t value : values) {
        std::memcpy(bytes.data() + offset, &value, 8);
        offset += 8;
    }
    return bytes;
}

std::vector<uint8_t> ReplayHarness::u32s(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    size_t offset = 0;
    for (uint32_t value : values) {
        std::memcpy(bytes.data() + offset, &value, 4);
        offset += 4;
    }
    return bytes;
}

// One pair "a", "b" becomes 10 bytes: 01 00 for the count, then 02 00 61 00 and 02 00 62 00. Each
// length includes the closing NUL.
std::vector<uint8_t> ReplayHarness::keyValues(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<uint8_t> bytes;
    // Writes the low byte first on any host. Only 16 bits are kept, so counts and lengths must
    // stay at or below 65535.
    auto put16 = [&bytes](size_t value) {
        bytes.push_back(static_cast<uint8_t>(value & 0xFF));
        bytes.push_back(static_cast<uint8_t>(value >> 8));
    };
    auto putText = [&](const std::string& text) {
        put16(text.size() + 1);
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    };
    put16(pairs.size());
    for (const auto& [key, value] : pairs) {
        putText(key);
        putText(value);
    }
    return bytes;
}

namespace {

// Lays header and payload out in one block, the payload directly behind the header, where plug-ins
// read it. The length field has 16 bits, which limits a payload to 65535 bytes.
std::vector<uint8_t> recordBytes(const ReplayHarness::Record& r, int pluginId) {
    std::vector<uint8_t> bytes(sizeof(hx_driver_msg) + r.payload.size());
    const hx_driver_msg header{r.tsc, r.cpu, static_cast<uint8_t>(pluginId), r.metricId, r.msgId,
                               static_cast<uint16_t>(r.payload.size())};
    std::memcpy(bytes.data(), &header, sizeof(header));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!r.payload.empty()) {
        std::memcpy(bytes.data() + sizeof(header), r.payload.data(), r.payload.size());
    }
    return bytes;
}

// Works on a copy, so the harness keeps its records in the order added. Records with equal TSC
// stay in that order too.
std::vector<ReplayHarness::Record> sorted(std::vector<ReplayHarness::Record> records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const ReplayHarness::Record& a, const ReplayHarness::Record& b) { return a.tsc < b.tsc; });
    return records;
}

}  // namespace

// Leaves the stored records in place, so a second run replays them; deliverRecords, by contrast,
// empties the list.
std::vector<int> ReplayHarness::runDirect(MetricPlugin& plugin) {
    std::vector<int> results = openDirect(plugin);
    deliver_i(plugin);
    closeDirect(plugin);
    return results;
}

// The id is set first because a plug-in may read it when it creates its state, as ThrotReason does
// on its first metadata record. Metadata precedes initReports because reports may be built from
// it. A failing record does not stop the loop; its result is kept at the record's position.
std::vector<int> ReplayHarness::openDirect(MetricPlugin& plugin) {
    plugin.setId(m_pluginId);
    std::vector<int> results;
    for (const pwr::Metadata* record : m_metadataView) {
        results.push_back(plugin.processMetadata(m_system, record));
    }
    plugin.initReports(&m_stream, m_system);
    return results;
}

void ReplayHarness::deliverRecords(MetricPlugin& plugin) {
    deliver_i(plugin);
    m_records.clear();
}

void ReplayHarness::deliver_i(MetricPlugin& plugin) {
    for (const Record& record : sorted(m_records)) {
        // These bytes live for one iteration, so the plug-in may use the message pointer only
        // during the call.
        const std::vector<uint8_t> bytes = recordBytes(record, m_pluginId);
        plugin.processMessage(m_system, reinterpret_cast<const hx_driver_msg*>(bytes.data()));
    }
}

void ReplayHarness::closeDirect(MetricPlugin& plugin) {
    // A null message marks the end of data; it must come before the reports are finalized.
    plugin.process(m_system, nullptr);
    plugin.finalizeReports();
}

// Rebuilds the entity tree before the plug-in hears of the new read. Plug-ins may forget their
// metadata at that point, so follow this with openDirect, which delivers it again.
void ReplayHarness::readAgain(MetricPlugin& plugin) {
    pwr::DataHandleProvider::resetTopology(m_system);
    plugin.beginResultRead();
    m_writer.lines.clear();
    m_writer.tableLines.clear();
    m_writer.seenTables.clear();
    m_writer.entityPaths.clear();
}

// Registration comes first because the id read from the plug-in afterwards is stamped on metadata
// and records alike. The harness keeps that id after the call.
int ReplayHarness::runThroughManager(MetricPlugin& plugin) {
    MetricManager manager;
    manager.registerPlugin(&plugin);
    m_pluginId = plugin.getId();
    m_system.pluginIds = {{plugin.getId(), plugin.getUUID()}};
    for (auto& record : m_metadata) {
        if (auto* msg = dynamic_cast<pwr::MsgMetadata*>(record.get())) {
            auto copy = std::make_unique<pwr::MsgMetadata>(m_pluginId, msg->getMetricID(), msg->getMsgID());
            copy->setMsgName(msg->getMsgName());
            copy->triggerNames() = msg->triggerNames();
            for (const auto& op : msg->getOperations()) {
                copy->addOperation(std::make_unique<pwr::OperationMetadata>(op->getName(), op->getOperation(),
                                                                            op->getSize()));
            }
            // Frees the original, so msg and the old view entry dangle from here on; everything
            // needed has been copied above. Replacing in place keeps the order of the records.
            record = std::move(copy);
        } else if (auto* metric = dynamic_cast<pwr::MetricMetadata*>(record.get())) {
            auto copy = std::make_unique<pwr::MetricMetadata>(m_pluginId, metric->getMetricID());
            for (const auto& [key, value] : metric->getValues()) {
                copy->addValue(key, value);
            }
            record = std::move(copy);
        }
    }
    // The view still points at freed records, so it is rebuilt before the manager reads it.
    m_metadataView.clear();
    for (auto& record : m_metadata) {
        m_metadataView.push_back(record.get());
    }
    pwr::HXBuffer buffer(std::make_unique<pwr::HXExtensibleBackingStore>(1 << 20), 1, 0);
    for (const Record& record : sorted(m_records)) {
        const std::vector<uint8_t> bytes = recordBytes(record, m_pluginId);
        buffer.put_msg(reinterpret_cast<const hx_driver_msg*>(bytes.data()), 0);
    }
    const int result = process(manager, buffer);
    // The plug-in belongs to the caller and outlives the local manager, so it is taken out before
    // the manager is destroyed.
    manager.unregisterPlugin(&plugin);
    return result;
}

// Passes the metadata view as it stands. With a manager of the caller's own, the harness id must
// already match the plug-in's when metadata is added.
int ReplayHarness::process(MetricManager& manager, pwr::HXBuffer& buffer) {
    return manager.process(nullptr, buffer, m_system, m_metadataView, "", {}, false);
}

}  // namespace hxtest
