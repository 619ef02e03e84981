// The library's registry of metric descriptions, filled by collectors while a
// collection runs and read by the bundle getters; the first description
// registered for an id wins. Serialises itself with its own mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "collector_api.h"

namespace qv::core {

class MetricDescriptionRegistry : public collector_api::IMetricDescriptionRegistry {
public:
    int Register(const MetricDescriptionRecord& description) override;
    // The stored description, stable until Clear; null when the id is unknown.
    const MetricDescriptionRecord* Find(uint64_t id) const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::unordered_map<uint64_t, MetricDescriptionRecord> m_descriptions;
};

}  // namespace qv::core
