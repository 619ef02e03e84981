// Dense metric ids, per configuration.
#include "metric_id_creator.h"

#include <functional>
#include <string>

namespace zemetrics {

namespace {

// Finds a metric's id through a bucket chosen by a hash of its four texts. The hash only narrows
// the search: sameMetric compares the texts themselves, so metrics with colliding hashes still get
// separate ids.
uint64_t keyHash(const MetricDescriptionRecord& r) {
  const std::hash<std::string> h;
  return uint64_t{h(r.name)} ^ (uint64_t{2} * h(r.device)) ^ (uint64_t{4} * h(r.descriptor)) ^
         (uint64_t{8} * h(r.unit));
}

bool sameMetric(const MetricDescriptionRecord& a, const MetricDescriptionRecord& b) {
  return a.name == b.name && a.device == b.device && a.descriptor == b.descriptor && a.unit == b.unit;
}

}  // namespace

MetricIdCreator::Lookup MetricIdCreator::idFor(const MetricDescriptionRecord& record) {
  std::vector<Entry>& bucket = entries[keyHash(record)];
  for (const Entry& entry : bucket) {
    if (sameMetric(entry.record, record)) {
      return {makeId(entry.local_id), false};
    }
  }
  Entry entry{record, next_local_id++};
  entry.record.id = 0;
  bucket.push_back(entry);
  return {makeId(entry.local_id), true};
}

// Numbering restarts at 0, so an id given out before a reset may afterwards stand for another
// metric.
void MetricIdCreator::reset() {
  next_local_id = 0;
  entries.clear();
}

}  // namespace zemetrics
