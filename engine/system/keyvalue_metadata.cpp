/*
 * Writes and reads the metric and collector records, whose common part is a 16-bit count followed
 * by that many key and value strings. Each serialize_i has a deserialize_i that must read the same
 * fields in the same order, because nothing in the data marks where a field begins. Both kinds
 * share writePairs and readPairs, and a reading failure is logged and returned as -1. The stream
 * operators print the records as text for people and play no part in storage.
 */
#include "system/keyvalue_metadata.h"

#include "base/log.h"
#include "system/record_io.h"

namespace pwr {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

void writePairs(Serializer& s, const Pairs& pairs, const char* what) {
    // A 16-bit count can announce at most 65535 pairs. The loop runs to this clamped count and not
    // to pairs.size(), so the reader finds exactly as many pairs as were announced.
    const uint16_t count = clampCount16(pairs.size(), what);
    writeValue(s, count);
    for (size_t i = 0; i < count; ++i) {
        s.write_to(pairs[i].first);
        s.write_to(pairs[i].second);
    }
}

// Warnings name the record kind ("metric" or "collector").
int readPairs(Serializer& s, Pairs& pairs, const char* kind) {
    uint16_t count = 0;
    if (!readValue(s, count)) {
        PW_LOG(2, "WARNING: ERROR reading map size while deserializing %s metadata message!\n", kind);
        return -1;
    }
    for (uint16_t i = 0; i < count; ++i) {
        std::string key;
        std::string value;
        if (!readText(s, key)) {
            PW_LOG(2, "WARNING: ERROR reading key while deserializing %s metadata message!\n", kind);
            return -1;
        }
        if (!readText(s, value)) {
            PW_LOG(2, "WARNING: ERROR reading value while deserializing %s metadata message!\n", kind);
            return -1;
        }
        // Pairs are added behind those already in the vector, and those read before a failure
        // remain there.
        pairs.emplace_back(std::move(key), std::move(value));
    }
    return 0;
}

}  // namespace

MetricMetadata::MetricMetadata(int pluginID, int metricID)
    : Metadata(METADATA_METRIC), m_pluginId(pluginID), m_metricId(metricID) {}

void MetricMetadata::serialize_i(Serializer& s) const {
    // The cast fixes the type passed on to int32_t, the type deserialize_i reads back.
    writeValue(s, static_cast<int32_t>(m_pluginId));
    writeValue(s, static_cast<int32_t>(m_metricId));
    writePairs(s, m_values, "metric metadata values");
}

// Members are set as soon as they are read, so after -1 the object may hold a new plugin ID beside
// its old metric ID. The version is not used: every version is read alike.
int MetricMetadata::deserialize_i(Serializer& s, unsigned int) {
    int32_t id = 0;
    if (!readValue(s, id)) {
        PW_LOG(2, "WARNING: ERROR reading plugin ID while deserializing metric metadata message!\n");
        return -1;
    }
    m_pluginId = id;
    if (!readValue(s, id)) {
        PW_LOG(2, "WARNING: ERROR reading metric ID while deserializing metric metadata message!\n");
        return -1;
    }
    m_metricId = id;
    return readPairs(s, m_values, "metric");
}

CollectorMetadata::CollectorMetadata() : Metadata(METADATA_COLLECTOR) {}

void CollectorMetadata::serialize_i(Serializer& s) const {
    s.write_to(m_name);
    writePairs(s, m_values, "collector metadata values");
}

int CollectorMetadata::deserialize_i(Serializer& s, unsigned int) {
    // The name comes first, as serialize_i writes it; if it cannot be read, the pairs behind it
    // cannot be located either.
    if (!readText(s, m_name)) {
        PW_LOG(2, "WARNING: ERROR reading name while deserializing collector metadata message!\n");
        return -1;
    }
    return readPairs(s, m_values, "collector");
}

std::ostream& operator<<(std::ostream& os, const MetricMetadata& metric) {
    os << "Metric Metadata plugin ID: " << metric.getPluginID() << std::endl;
    os << "Metric Metadata metric ID: " << metric.getMetricID() << std::endl;
    size_t index = 0;
    // Prints in the order the pairs were added, with the index telling repeated keys apart.
    for (const auto& [key, value] : metric.getValues()) {
        os << "\tMetric Metadata payload[" << index++ << "]: key = " << key << ", value = " << value << std::endl;
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const CollectorMetadata& collector) {
    os << "Collector Meta: Name = " << collector.getName() << std::endl;
    size_t index = 0;
    for (const auto& [key, value] : collector.getValues()) {
        os << "\tCollector Metadata payload[" << index++ << "]: key = " << key << ", value = " << value
           << std::endl;
    }
    return os;
}

}  // namespace pwr
