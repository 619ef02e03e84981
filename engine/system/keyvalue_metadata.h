// Key/value records of the metadata section: the facts a metric plug-in keeps
// for itself (by plug-in and metric id) and the named facts of a collector.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "system/metadata.h"

namespace pwr {

// Belongs to one metric of one plug-in, given by the two ids. The ids passed to the constructor
// are replaced when a record is read into the object.
class MetricMetadata : public Metadata {
public:
    MetricMetadata(int pluginID, int metricID);

    int getPluginID() const override { return m_pluginId; }
    void serialize_i(Serializer& s) const override;
    int deserialize_i(Serializer& s, unsigned int version) override;

    int getMetricID() const { return m_metricId; }
    // A repeated key adds another pair instead of replacing the earlier one, as the pairs are kept
    // in a vector and not in a map.
    void addValue(const std::string& key, const std::string& value) { m_values.emplace_back(key, value); }
    const std::vector<std::pair<std::string, std::string>>& getValues() const { return m_values; }

private:
    int m_pluginId;
    int m_metricId;
    std::vector<std::pair<std::string, std::string>> m_values;
};

// Identified by its name alone, so unlike MetricMetadata it has no ids and does not override
// getPluginID(). The name is empty until setName() or deserialize_i() fills it.
class CollectorMetadata : public Metadata {
public:
    CollectorMetadata();

    void serialize_i(Serializer& s) const override;
    int deserialize_i(Serializer& s, unsigned int version) override;

    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }
    void addValue(const std::string& key, const std::string& value) { m_values.emplace_back(key, value); }
    const std::vector<std::pair<std::string, std::string>>& getValues() const { return m_values; }

private:
    std::string m_name;
    // Kept in the order of addValue() calls, which is also the order in the file; the 16-bit count
    // there leaves room for at most 65535 pairs.
    std::vector<std::pair<std::string, std::string>> m_values;
};

std::ostream& operator<<(std::ostream& os, const MetricMetadata& metric);
std::ostream& operator<<(std::ostream& os, const CollectorMetadata& collector);

}  // namespace pwr
