// Metric description registry behind the bundle getters.
#include "metric_description_registry.h"

namespace qv::core {

int MetricDescriptionRegistry::Register(const MetricDescriptionRecord& description) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // emplace inserts nothing when the id is already present, and 0 is returned either way.
    m_descriptions.emplace(description.id, description);
    return 0;
}

const MetricDescriptionRecord* MetricDescriptionRegistry::Find(uint64_t id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_descriptions.find(id);
    // The pointer is used after the lock is released; unordered_map keeps its elements in place
    // when it rehashes.
    return it == m_descriptions.end() ? nullptr : &it->second;
}

void MetricDescriptionRegistry::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_descriptions.clear();
}

}  // namespace qv::core
