/*
 * Turns a metric's four texts into an id: a hash picks a bucket, and comparing the full texts
 * settles the match, so metrics whose hashes collide still get separate ids.
 */
#include "collector/metric_id_creator.h"

#include <functional>

namespace halvorix {

MetricIdCreator::Result MetricIdCreator::GetId(const std::string& name, const std::string& device,
                                               const std::string& descriptor, const std::string& unit) {
  const std::hash<std::string> h;
  // The shifts keep equal texts in two fields from cancelling each other out in the XOR.
  const uint64_t key = static_cast<uint64_t>(h(name)) ^ (static_cast<uint64_t>(h(device)) << 1) ^
                       (static_cast<uint64_t>(h(descriptor)) << 2) ^ (static_cast<uint64_t>(h(unit)) << 3);
  std::vector<Entry>& entries = m_entries[key];
  for (const Entry& entry : entries) {
    if (entry.name == name && entry.device == device && entry.descriptor == descriptor && entry.unit == unit) {
      return {(uint64_t{m_collectorId} << 32) | entry.index, false};
    }
  }
  const uint32_t index = m_nextIndex++;
  // The bucket keeps the texts themselves, which later look-ups compare.
  entries.push_back(Entry{name, device, descriptor, unit, index});
  return {(uint64_t{m_collectorId} << 32) | index, true};
}

void MetricIdCreator::Reset() {
  m_entries.clear();
  m_nextIndex = 0;
}

}  // namespace halvorix
