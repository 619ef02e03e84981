// Metric ids of the collector: its collector number in the upper 32 bits and
// a number counted from 0 per configuration, in order of first appearance,
// in the lower 32 bits. A metric is the same one when its name, device,
// descriptor and unit are equal.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "qvl_data_bundle.h"

namespace zemetrics {

class MetricIdCreator {
 public:
  struct Entry {
    MetricDescriptionRecord record;  // metric id left 0
    uint32_t local_id = 0;
  };

  struct Lookup {
    uint64_t id = 0;
    bool created = false;  // first appearance: the caller describes it
  };

  explicit MetricIdCreator(uint32_t collectorId) : collector_id(collectorId) {}

  // The id of the metric the record describes (its id field is ignored).
  Lookup idFor(const MetricDescriptionRecord& record);
  void reset();

  uint32_t collectorId() const { return collector_id; }

 private:
  uint64_t makeId(uint32_t localId) const { return (uint64_t{collector_id} << 32) | localId; }

  uint32_t collector_id;
  uint32_t next_local_id = 0;
  std::unordered_map<uint64_t, std::vector<Entry>> entries;
};

}  // namespace zemetrics
