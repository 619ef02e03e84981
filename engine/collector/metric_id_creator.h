// Metric ids of one writer: the producing collector's id in the upper 32 bits
// and the writer's metric index, counted from 0 in order of first appearance,
// in the lower 32 bits. A metric is one (name, device, descriptor, unit).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvorix {

class MetricIdCreator {
 public:
  struct Entry {
    std::string name;
    std::string device;
    std::string descriptor;
    std::string unit;
    uint32_t index = 0;
  };

  struct Result {
    uint64_t id = 0;
    bool created = false;  // this look-up made the id
  };

  explicit MetricIdCreator(uint32_t collectorId) : m_collectorId(collectorId) {}

  Result GetId(const std::string& name, const std::string& device, const std::string& descriptor,
               const std::string& unit);
  // Forgets every metric; the next one gets index 0 again.
  void Reset();

 private:
  uint32_t m_collectorId;
  uint32_t m_nextIndex = 0;
  std::unordered_map<uint64_t, std::vector<Entry>> m_entries;
};

}  // namespace halvorix
