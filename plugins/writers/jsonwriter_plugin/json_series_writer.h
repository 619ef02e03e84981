// Common part of the two JSON trace writers ("hxjson" and the trace-event
// "json"): in file mode every metric sample becomes a point of the JSON series
// model and the document is written at fini; in continuous mode everything
// goes to a continuous-mode flusher that writes one numbered file per flush.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "entity/topology_entity_names.h"
#include "jsonwriter_plugin/continuous_writer.h"
#include "jsonwriter_plugin/json_series.h"
#include "plugins/writer_plugin.h"

namespace pwr {
class DataElement;
}

class JsonSeriesWriter : public WriterPlugin {
public:
    ~JsonSeriesWriter() override;

    // Starts afresh: no series, and in continuous mode a new flusher for `base`.
    int init(const std::string& base, bool continuous) override;
    int fini() override;
    int flushContinuousResults(const pwr::SystemMetadata& metadata) override;
    using WriterPlugin::writeMessage;
    int writeMessage(const pwr::TextMessage& message) override;
    int writeMessage(const pwr::SystemMessage& message) override;
    // 0, or 1 when a value names a descriptor that is none (the rest of the batch is skipped).
    int writeMessage(const pwr::Metric& metric) override;

    const std::string& getOutputFileName() const { return m_outputFileName; }

protected:
    static constexpr std::size_t c_keptPointBytes = std::size_t{64} << 20;

    JsonSeriesWriter(const std::string& uuid, const std::string& extension);

    // The series of this metric, entity and name, created on first use with the metric's
    // units and declared states.
    Series* addSeries(const std::string& key, const std::string& name, const pwr::Metric& metric,
                      const pwr::DataElement* element, bool hasStates);
    // The series of this metric, entity and name when it exists; null otherwise.
    Series* findSeries_i(const pwr::Metric& metric, const pwr::DataElement* element, const std::string& name) const;
    // A new series and the (id, text) pairs of the declared states it registered.
    virtual void seriesCreated_i(Series&, const std::map<unsigned int, std::string>&) {}
    // Writes the file-mode document to getOutputFileName(); 0 on success.
    virtual int writeDocument_i() = 0;

    // Series grouped by category (the metric's name), categories in order of first use.
    std::vector<std::pair<std::string, std::vector<Series*>>> seriesByCategory_i() const;

    std::string m_extension;
    std::string m_outputFileName;
    float m_clockFreqMHz = 0.0f;
    double m_clockScale = 0.0;
    const pwr::SystemMetadata* m_systemMetadata = nullptr;
    halvorix::TopologyEntityNames m_entityNames;  // tells apart the cores of each package
    std::uint64_t m_collectionStartTimestamp = 0;
    std::string m_commandLine;
    std::string m_toolVersion;
    std::string m_driverVersion;
    // The memory of the series' points, taken back when a collection starts; declared
    // before the series, so it outlives them.
    hxwriters::ChunkArena m_pointMemory{c_keptPointBytes};
    // Series in order of creation, found by (table id, entity id, name).
    std::vector<std::unique_ptr<Series>> m_series;
    std::map<std::tuple<std::uint32_t, std::uint64_t, std::string>, Series*, std::less<>> m_seriesByKey;
    bool m_continuous = false;
    std::unique_ptr<ContWriter> m_flusher;
};
