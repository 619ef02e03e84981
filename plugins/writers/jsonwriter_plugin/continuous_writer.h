// Continuous-mode collector of the two JSON trace writers: between two engine
// flushes it keeps one sample record per data element and, the first time a
// metric is seen, a metadata tree; each flush writes one numbered file
// ("<base>_<n>.hxjson" or "<base>_<n>.json", numbered per process for each
// kind) and forgets what it wrote.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jsonwriter_plugin/json_routines.h"

namespace pwr {
class Metric;
class SystemMessage;
class SystemMetadata;
}  // namespace pwr

class ContinuousWriter {
public:
    // One sample record; the timestamp is in clock ticks, duration in microseconds.
    struct Data {
        Data(std::int32_t metricId, const std::string& entity, const std::string& descriptor, const std::string& state,
             std::uint64_t timestamp, double duration, double value)
            : metricId(metricId), entity(entity), descriptor(descriptor), state(state), timestamp(timestamp),
              duration(duration), value(value) {}
        std::int32_t metricId;
        std::string entity;
        std::string descriptor;
        std::string state;
        std::uint64_t timestamp;
        double duration;
        double value;
    };

    // One node of a metadata tree; each key holds texts or nested nodes in insertion order.
    struct Metadata {
        struct Data {
            std::string text;
            std::shared_ptr<Metadata> child;
        };

        Metadata(const std::string& name, std::uint32_t id) : name(name), id(id) {}
        void add(const std::string& key, const std::string& text);
        void add(const std::string& key, const std::shared_ptr<Metadata>& child);
        void add(const std::string& key, unsigned int number);
        void add(const std::string& key, unsigned long number);
        void add(const std::string& key, float number);
        void add(const std::string& key, double number);

        std::string name;
        std::uint32_t id;
        std::vector<std::pair<std::string, std::list<std::shared_ptr<Data>>>> values;

    private:
        std::list<std::shared_ptr<Data>>& list_i(const std::string& key);
    };

    explicit ContinuousWriter(const std::string& outputBase = std::string()) : m_outputBase(outputBase) {}
    virtual ~ContinuousWriter() = default;
    ContinuousWriter(const ContinuousWriter&) = delete;
    ContinuousWriter& operator=(const ContinuousWriter&) = delete;

    int writeMessage(const pwr::SystemMessage& message);
    // 0, or 1 when a value names a descriptor that is none (the rest of the batch is skipped).
    int writeMessage(const pwr::Metric& metric);
    // Writes nothing: samples after the last flush are not written.
    int fini() { return 0; }
    // Nonzero after writing one file; 0 when the metadata has no CPU entry or the file failed.
    virtual int flushContinuousResults(const pwr::SystemMetadata& metadata) = 0;

protected:
    std::shared_ptr<Metadata> makeMetricMetadata_i(const pwr::Metric& metric) const;

    std::string m_outputBase;
    double m_clockScale = 0.0;
    float m_clockFreqMHz = 0.0f;
    std::uint64_t m_startTsc = 0;
    std::vector<std::pair<std::string, std::shared_ptr<Metadata>>> m_pendingMetadata;
    std::list<Data> m_pendingSamples;
    // Ids of the metrics whose metadata this collector captured.
    std::set<std::uint32_t> m_metricsWithMetadataSent;
};

class ContWriter : public ContinuousWriter {
public:
    explicit ContWriter(const std::string& outputBase) : ContinuousWriter(outputBase) {}

    // ".hxjson" or ".json": the layout of the next flush file.
    void setExtension(const std::string& extension) { m_extension = extension; }
    int flushContinuousResults(const pwr::SystemMetadata& metadata) override;
    void flushMetadata_i(const Metadata* node, jsonwriter::JsonWriter& writer) const;

private:
    void writeHxjson_i(jsonwriter::JsonWriter& writer) const;
    void writeTraceEvents_i(jsonwriter::JsonWriter& writer) const;

    std::string m_extension;
};
