// Replay harness for the CPU metric plug-ins of the core library: builds the
// system metadata of a small machine (packages, cores, threads, frequencies),
// the message and metric metadata records a collection would have stored, and
// driver records with their payloads; then drives a metric plug-in in the
// engine's order, either directly (processMetadata, initReports, processMessage
// with the recorded resets, the end-of-data call, finalizeReports) or through
// the metric manager's post-processing. A recording writer keeps what reaches
// the writers, static table rows included.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/test_loggers.h"
#include "messages/testing/table_dump_writer.h"
#include "plugins/metric_plugin.h"
#include "system/system_metadata.h"
#include "writer/writer_stream.h"

class MetricManager;
namespace pwr {
class HXBuffer;
class MsgMetadata;
class MetricMetadata;
}  // namespace pwr

namespace hxtest {

// The data points of the metric titled `metric` that reached the writer, each from
// its time stamp on ("@1000: CPU/Package_0=...").
std::vector<std::string> timedPoints(const TableDumpWriter& writer, const std::string& metric);

// A table-dump writer that also records the rows of static tables that come with
// metric-container messages, and the notes before a container's tables.
// Every entity of a point or table row is also kept by its qualified name (the
// name the file writers print).
class ReplayWriter : public TableDumpWriter {
public:
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override;
    // A quiet writer only counts data points (for long replays).
    int writeMessage(const pwr::Metric& metric) override;
    int writeMessage(const pwr::TableMessage& table) override;
    using TableDumpWriter::writeMessage;

    bool quiet = false;
    std::set<std::string> entityPaths;
};

struct ReplayTopology {
    int packages = 1;
    int coresPerPackage = 2;
    int threadsPerCore = 2;
    float busMHz = 100.0f;
    float lfmMHz = 800.0f;
    float hfmMHz = 2400.0f;
    float baseMHz = 2400.0f;
    // Die nodes between each package and its cores (0: cores sit below the package).
    int diesPerPackage = 0;
    uint8_t family = 6;
    uint8_t model = 0xAA;
};

class ReplayHarness {
public:
    struct Record {
        uint64_t tsc;
        uint16_t cpu;
        uint8_t metricId;
        uint8_t msgId;
        std::vector<uint8_t> payload;
    };

    // Installs the environment (debug level 2), the id registry, the writer stream and the report layouts.
    explicit ReplayHarness(const ReplayTopology& topology = ReplayTopology());
    ~ReplayHarness();
    ReplayHarness(const ReplayHarness&) = delete;
    ReplayHarness& operator=(const ReplayHarness&) = delete;

    pwr::SystemMetadata& system() { return m_system; }
    const pwr::SystemMetadata& system() const { return m_system; }
    PluginEnvironment& environment() { return m_env.env; }
    ReplayWriter& writer() { return m_writer; }
    // Everything logged (output and error loggers) since the last call.
    std::string takeLog();

    // The plug-in id the records and metadata carry (the id the manager would give).
    void setPluginId(int id) { m_pluginId = id; }
    int pluginId() const { return m_pluginId; }

    // Metadata records, kept by the harness in the order added.
    pwr::MsgMetadata& addMessage(int metricId, int msgId, const std::string& name,
                                 std::initializer_list<const char*> triggers,
                                 std::initializer_list<const char*> operations);
    pwr::MetricMetadata& addMetricRecord(int metricId, std::vector<std::pair<std::string, std::string>> values);
    // Keeps a record made elsewhere (e.g. by a plug-in's collection set-up) after the others.
    pwr::Metadata& addMetadata(std::unique_ptr<pwr::Metadata> record);
    const std::vector<pwr::Metadata*>& metadata() const { return m_metadataView; }
    void clearRecords() { m_records.clear(); }

    // Driver records; the harness orders them by TSC (stable) before replaying.
    void addRecord(uint64_t tsc, uint16_t cpu, uint8_t metricId, uint8_t msgId, std::vector<uint8_t> payload);
    void addCounters(uint64_t tsc, uint16_t cpu, uint8_t metricId, uint8_t msgId, std::initializer_list<uint64_t> values);
    const std::vector<Record>& records() const { return m_records; }
    // A reset recorded by the engine for the record of (metric, msg) at `tsc`, of system state `state`.
    void addReset(uint8_t metricId, uint8_t msgId, uint64_t tsc, uint32_t state = 1);

    static std::vector<uint8_t> u64s(std::initializer_list<uint64_t> values);
    static std::vector<uint8_t> u32s(std::initializer_list<uint32_t> values);
    // A key/value payload: u16 count, then per pair u16 length, key + NUL, u16 length, value + NUL.
    static std::vector<uint8_t> keyValues(const std::vector<std::pair<std::string, std::string>>& pairs);

    // Drives the plug-in directly in the engine's order; the results of processMetadata in order.
    std::vector<int> runDirect(MetricPlugin& plugin);
    // The steps of runDirect one at a time, for orders the engine's replay does not make (metadata
    // that arrives after samples): the metadata so far and the report set-up; the records added
    // since the last delivery; the end of data and the reports.
    std::vector<int> openDirect(MetricPlugin& plugin);
    void deliverRecords(MetricPlugin& plugin);
    void closeDirect(MetricPlugin& plugin);
    // What the engine does before it reads the same result again: the reader builds the entity
    // tree anew, the plug-in is told that a read begins, and the writer starts empty.
    void readAgain(MetricPlugin& plugin);
    // Post-processes the records through a metric manager that has the plug-in registered; its result.
    int runThroughManager(MetricPlugin& plugin);
    // Post-processes a buffer of records of the harness's plug-in id through `manager`; its result.
    int process(MetricManager& manager, pwr::HXBuffer& buffer);

private:
    void installTopology_i(const ReplayTopology& topology);
    void deliver_i(MetricPlugin& plugin);

    hxtest::ScopedEnvironment m_env;
    ReplayWriter m_writer;
    WriterStream::Registry m_registry{&m_writer};
    WriterStream m_stream{&m_registry, {0}};
    pwr::SystemMetadata m_system;
    std::vector<std::unique_ptr<pwr::Metadata>> m_metadata;
    std::vector<pwr::Metadata*> m_metadataView;
    std::vector<Record> m_records;
    int m_pluginId = 2;
    // How much of each logger's text takeLog has handed out already.
    size_t m_seenOutput = 0;
    size_t m_seenError = 0;
};

}  // namespace hxtest
