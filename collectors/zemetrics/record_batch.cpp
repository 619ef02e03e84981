// Draining a batch of decoded records into the record writers.
#include "record_batch.h"

namespace zemetrics {

void DrainRecordBatch(std::vector<MetricRecord>& batch, const std::function<void(const RecordVariant&)>& write) {
  std::size_t written = 0;
  struct Forget {
    std::vector<MetricRecord>& batch;
    const std::size_t& written;
    ~Forget() { batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(written)); }
  } forget{batch, written};
  for (const MetricRecord& record : batch) {
    write(RecordVariant{record});
    ++written;
  }
}

}  // namespace zemetrics
