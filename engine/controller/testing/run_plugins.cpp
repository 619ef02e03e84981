// A plug-in library of the test suite for whole collection runs: a metric
// plug-in for the feature "e2e-counter" (configuration prefix "E2E-COUNTER")
// that turns every record into a text line, and a writer of the format
// "e2e-rec" (or "e2e-file-rec", for file-mode runs only) that keeps every
// line it receives in "<output base>.rec".
// The full variant adds a collector of the operation type "SCRIPT" that
// produces one record per message and CPU on every poll or continuous tick,
// and a result-file plug-in for ".hx2" files.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock_source.h"
#include "buffer/hx_buffer.h"
#include "environment/plugin_environment.h"
#include "operations/input_msg.h"
#include "operations/operation.h"
#include "plugins/collection_data.h"
#include "plugins/collector_plugin.h"
#include "plugins/metric_plugin.h"
#include "plugins/metric_plugin_capability.h"
#include "plugins/plugin_capability.h"
#include "plugins/plugin_list.h"
#include "plugins/result_file_plugin.h"
#include "plugins/result_file_plugin_capability.h"
#include "plugins/writer_plugin.h"
#include "plugins/writer_plugin_capability.h"
#include "resultfile/collection_descriptor.h"
#include "resultfile/result_file_io.h"
#include "resultfile/temp_section.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "utils/file_utils.h"
#include "writer/text_message.h"
#include "writer/writer_stream.h"

namespace {

// Keeps the stream that initReports hands over and pushes one line to it from each process call.
// No totals are gathered between records, so finalizeReports has nothing left to write.
class RecordMetric : public MetricPlugin {
public:
    RecordMetric() : MetricPlugin("e2e0c0de-0000-4000-8000-000000000001") {
        addCapability(new pwr::MetricPluginCapability("e2e-counter", "Records of the test feature", "E2E-COUNTER", 0));
    }
    int initReports(WriterStream* stream, const pwr::SystemMetadata&) override {
        m_stream = stream;
        return 0;
    }
    int finalizeReports() override { return 0; }
    int process(const pwr::SystemMetadata&, const hx_driver_msg* msg) override {
        // A record that arrives before initReports has set the stream is dropped and still
        // reported as success.
        if (msg == nullptr || m_stream == nullptr) {
            return 0;
        }
        // Starts at zero because the copy below may fill only part of it: a 4-byte payload sets
        // four bytes and leaves the rest zero, while a payload longer than 8 bytes is cut to its
        // first 8. Copying bytes also avoids reading the payload through a pointer that may not be
        // aligned for uint64_t.
        uint64_t value = 0;
        std::memcpy(&value, msg->payload(), std::min<size_t>(msg->payloadLength, sizeof(value)));
        m_stream->pushTextMessage("record cpu=" + std::to_string(msg->cpuidx) + " tsc=" + std::to_string(msg->tsc) +
                                  " value=" + std::to_string(value));
        return 0;
    }

private:
    WriterStream* m_stream = nullptr;
};

// Logs the calls made on it as well as the text it is given, so the finished file shows their
// order. A continuous run could read "init continuous", "text ...", "flush", "last", "fini". The
// constructor's continuous flag goes into the capability; the one given to init is only written to
// the log.
class RecordingWriter : public WriterPlugin {
public:
    RecordingWriter(const char* uuid, const char* format, bool continuous) : WriterPlugin(uuid) {
        addCapability(new pwr::WriterPluginCapability({}, format, "Lines of the test run", ".rec", continuous));
    }
    ~RecordingWriter() override { close_i(); }
    int init(const std::string& resultPath, bool continuous) override {
        // A second init without a fini in between closes the earlier file first, so its handle is
        // not lost.
        close_i();
        m_file = std::fopen((resultPath + ".rec").c_str(), "w");
        // Does nothing when the open failed, because line() checks the handle; the failure is
        // reported by the return value below.
        line(std::string("init ") + (continuous ? "continuous" : "file"));
        return m_file != nullptr ? 0 : -1;
    }
    int fini() override {
        // Must come before close_i, since line() drops text once the handle is null.
        line("fini");
        close_i();
        return 0;
    }
    // Nonzero: flushed.
    int flushContinuousResults(const pwr::SystemMetadata&) override {
        line("flush");
        return 1;
    }
    void lastContinuousPeriodComing() override { line("last"); }
    int writeMessage(const pwr::TextMessage& message) override {
        line("text " + message.getMessage());
        return 0;
    }
    // Only the arrival of a system message is logged, not its content.
    int writeMessage(const pwr::SystemMessage&) override {
        line("system");
        return 0;
    }

private:
    // Every line of the file passes through here. With no open file, before init or after fini,
    // the text is dropped without an error.
    void line(const std::string& text) {
        if (m_file != nullptr) {
            std::fprintf(m_file, "%s\n", text.c_str());
        }
    }
    // Clearing the handle makes repeated calls harmless: the destructor calls this again after
    // fini has already closed the file.
    void close_i() {
        if (m_file != nullptr) {
            std::fclose(m_file);
            m_file = nullptr;
        }
    }
    FILE* m_file = nullptr;
};

#ifdef HX_RUN_PLUGINS_FULL

class ScriptOperation : public pwr::Operation {
public:
    ScriptOperation() : Operation("SCRIPT") { addValidKey("ADDRESS"); }
    // Accepts any key and value without storing them, so the settings of an operation have no
    // effect on the records produced.
    int set(const std::string&, const std::string&) override { return 0; }
    pwr::OperationMetadata* getOperationMetadata() const override {
        return new pwr::OperationMetadata(getName(), getType(), 8);
    }
    // The copy is a new heap object handed over as a raw pointer, as is the metadata above.
    pwr::Operation* clone() const override { return new ScriptOperation(*this); }
};

// Two CPUs; every record carries a counter that grows by one per record.
class ScriptedCollector : public CollectorPlugin {
public:
    static constexpr uint16_t c_cpus = 2;

    ScriptedCollector() : CollectorPlugin("e2e0c0de-0000-4000-8000-000000000003") {
        addCapability(new pwr::PluginCapability("SCRIPT", "Scripted records", true));
        addOperation(new ScriptOperation());
    }
    ~ScriptedCollector() override {
        if (m_file != nullptr) {
            std::fclose(m_file);
        }
    }
    // Takes one id triple from each message and drops those of an earlier configuration. The
    // result is 1 when there are messages and no dry-run entries, and 0 when there are no messages
    // or dryRun has entries. The choice between file and continuous mode is made here too, so this
    // has to run before startCollection.
    int configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                  std::vector<pwr::Metadata*>&, const std::string& directory, const std::string&, bool,
                  const std::vector<pwr::HXClockSource*>&, const std::map<int, std::string>& dryRun,
                  unsigned) override {
        m_ids.clear();
        for (const pwr::InputMsg* message : messages) {
            m_ids.push_back({static_cast<uint8_t>(message->getPluginId()), static_cast<uint8_t>(message->getMetricId()),
                             static_cast<uint8_t>(message->getMsgId())});
        }
        m_directory = directory;
        m_continuous = system.continuousQuantumUs != 0;
        return m_ids.empty() || !dryRun.empty() ? 0 : 1;
    }
    // Produces a first round of records itself, as stopCollection produces a last one. A run with
    // one message and three polls therefore has five rounds of two records, ten in all.
    int startCollection() override {
        m_start = pwr::getHXATimestamp();
        m_startTimeval = pwr::getTimevalNano();
        m_pending.clear();
        m_bytes = 0;
        if (!m_continuous) {
            m_file = pwr::createCollectorTempFile(m_directory, "ScriptedCollector", m_path, m_registration);
            // An empty descriptor holds the place at the head of the file, because the byte count
            // is not known until the run ends. The records follow it, and finalizeCollection
            // writes the real one over it.
            if (m_file == nullptr || pwr::writeCollectionDescriptor(m_file, pwr::CollectionDescriptor()) != 0) {
                return -1;
            }
        }
        emit_i();
        return 0;
    }
    int pollCollection() override {
        emit_i();
        return 0;
    }
    int continuousCollectionTick() override {
        emit_i();
        return 0;
    }
    int stopCollection() override {
        emit_i();
        m_stop = pwr::getHXATimestamp();
        m_stopTimeval = pwr::getTimevalNano();
        return 0;
    }
    // Moves the waiting records into the buffer, each under the CPU named in its header. The stop
    // times are taken at the moment of the call, since the collection is still running, while the
    // start times stay those of startCollection.
    bool getContinuousResult(pwr::HXBuffer& buffer, CollectionData& data) override {
        for (size_t at = 0; at < m_pending.size();) {
            const auto* msg = reinterpret_cast<const hx_driver_msg*>(m_pending.data() + at);
            if (buffer.put_msg(msg, msg->cpuidx) != 0) {
                return false;
            }
            // Records lie back to back, so the next one begins after this header and its payload.
            at += sizeof(hx_driver_msg) + msg->payloadLength;
        }
        m_pending.clear();
        fill_i(data, pwr::getHXATimestamp(), pwr::getTimevalNano());
        return true;
    }
    // Has work only in file mode: it completes the descriptor, closes the file and passes on its
    // path. In continuous mode it leaves data untouched, as results go out through
    // getContinuousResult.
    int finalizeCollection(CollectionData& data) override {
        if (m_continuous) {
            return 0;
        }
        pwr::CollectionDescriptor descriptor;
        // Counts the record bytes only; the descriptor itself is not included.
        descriptor.byteCount = m_bytes;
        descriptor.sortingLevel = pwr::SORTING_PER_CPU;
        descriptor.clockUUID = pwr::HXNanoClock::c_uuid;
        // The checks stop at the first failure, so a missing file is never passed to fseek. The
        // file is closed and data is filled in either way, and a failure shows in the return
        // value.
        const bool written =
            m_file != nullptr && std::fseek(m_file, 0, SEEK_SET) == 0 && pwr::writeCollectionDescriptor(m_file, descriptor) == 0;
        if (m_file != nullptr) {
            std::fclose(m_file);
            m_file = nullptr;
        }
        fill_i(data, m_stop, m_stopTimeval);
        data.filePath = m_path;
        return written ? 0 : -1;
    }
    int doImmediateRead(const pwr::InputMsg*, Results&) override { return -1; }

private:
    void fill_i(CollectionData& data, uint64_t stop, uint64_t stopTimeval) const {
        data.startTimestamp = m_start;
        data.stopTimestamp = stop;
        data.startTimeval = m_startTimeval;
        data.stopTimeval = stopTimeval;
        data.producedSamples = m_produced;
        data.clockUUID = pwr::HXNanoClock::c_uuid;
    }
    // Adds one record for each CPU and configured message, CPU by CPU. With two messages, the
    // first round gives CPU 0 the values 1 and 2 and CPU 1 the values 3 and 4; the next round
    // starts at 5.
    void emit_i() {
        for (uint16_t cpu = 0; cpu < c_cpus; ++cpu) {
            for (const id_config_t& id : m_ids) {
                const uint64_t value = ++m_produced;
                hx_driver_msg header{pwr::getHXATimestamp(), cpu, id.pluginId, id.metricId, id.messageId,
                                     sizeof(value)};
                // Header and value are joined in one byte array so that both destinations receive
                // the same layout, the one getContinuousResult steps through.
                uint8_t record[sizeof(header) + sizeof(value)];
                std::memcpy(record, &header, sizeof(header));
                std::memcpy(record + sizeof(header), &value, sizeof(value));
                // An open file marks file mode; in continuous mode startCollection opens none, so
                // the records wait in m_pending.
                if (m_file != nullptr) {
                    std::fwrite(record, 1, sizeof(record), m_file);
                    m_bytes += sizeof(record);
                } else {
                    m_pending.insert(m_pending.end(), record, record + sizeof(record));
                }
            }
        }
    }

    std::vector<id_config_t> m_ids;
    std::string m_directory;
    std::string m_path;
    // A member rather than a local of startCollection, so that it lives as long as the collector.
    pwr::TempPath m_registration;
    FILE* m_file = nullptr;
    bool m_continuous = false;
    uint64_t m_bytes = 0;
    uint64_t m_produced = 0;
    uint64_t m_start = 0;
    uint64_t m_stop = 0;
    uint64_t m_startTimeval = 0;
    uint64_t m_stopTimeval = 0;
    std::vector<uint8_t> m_pending;
};

class TestResultFile : public ResultFilePlugin {
public:
    static constexpr uint32_t c_version = 0x020000;

    TestResultFile() : ResultFilePlugin("e2e0c0de-0000-4000-8000-000000000004") {
        addCapability(new pwr::ResultFilePluginCapability("hx2", "Result file of the test run", c_version));
    }
    int read(const std::string& path, unsigned version, pwr::SystemMetadata& system,
             std::vector<pwr::Metadata*>& metadata, pwr::HXBuffer& buffer) override {
        return pwr::readResultFile(path, version, system, metadata, buffer);
    }
    // Same reading as read(), with the caller's census passed along as well.
    int readWithCensus(const std::string& path, unsigned version, pwr::SystemMetadata& system,
                       std::vector<pwr::Metadata*>& metadata, pwr::HXBuffer& buffer,
                       pwr::RecordCensus* census) override {
        return pwr::readResultFile(path, version, system, metadata, buffer, census);
    }
    int write(const std::string& path, const pwr::SystemMetadata& system, const std::vector<pwr::Metadata*>& metadata,
              const std::vector<std::string>& tempFiles) override {
        return pwr::writeResultFile(path, system, metadata, tempFiles);
    }
    int write(const std::string& path, const pwr::SystemMetadata& system, const std::vector<pwr::Metadata*>& metadata,
              pwr::HXBuffer& buffer) override {
        return pwr::writeResultFile(path, system, metadata, buffer);
    }
};

#endif

}  // namespace

// Exported with C linkage, so the symbol keeps its plain name for lookup by a loader. The list
// holds five plug-ins in the full variant and three otherwise.
extern "C" PluginList* createPlugins(PluginEnvironment* environment) {
    // Set before the plug-ins below are constructed, so the environment is already in place for
    // them.
    g_pluginEnvironment = environment;
    // The returned list points into this vector, which is static so that the array outlives the
    // call. A further call refills it, so only one list may be in use at a time.
    static std::vector<Plugin*> s_plugins;
    s_plugins = {
#ifdef HX_RUN_PLUGINS_FULL
        new TestResultFile(), new ScriptedCollector(),
#endif
        new RecordMetric(), new RecordingWriter("e2e0c0de-0000-4000-8000-000000000002", "e2e-rec", true),
        new RecordingWriter("e2e0c0de-0000-4000-8000-000000000005", "e2e-file-rec", false)};
    return new PluginList{static_cast<int32_t>(s_plugins.size()), s_plugins.data()};
}

// Deletes the plug-ins and the list object but not the pointer array, which belongs to the static
// vector in createPlugins. Deleting a writer also closes a file it still has open.
extern "C" void destroyPlugins(PluginList* list) {
    for (int32_t i = 0; i < list->count; ++i) {
        delete list->plugins[i];
    }
    delete list;
}
