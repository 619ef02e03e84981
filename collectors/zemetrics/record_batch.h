// Decoded records on their way to the record files. A device keeps at most
// kRecordBatchLimit decoded records in memory: the decoder hands a full batch
// to the writers at once, so a long collection needs no more memory than a
// short one.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "qvl_data_bundle.h"
#include "record_types.h"

namespace zemetrics {

constexpr std::size_t kRecordBatchLimit = 4096;

// Hands every record of the batch to `write`, in order, and removes each one
// once it is written: when `write` throws, the records written so far are
// gone from the batch and a later call starts with the first one not written,
// so no record reaches a file twice.
void DrainRecordBatch(std::vector<MetricRecord>& batch, const std::function<void(const RecordVariant&)>& write);

}  // namespace zemetrics
