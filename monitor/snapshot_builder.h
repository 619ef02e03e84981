// Copies the usable records of a data bundle into self-contained snapshots
// that outlive the data callback.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "metric_snapshot.h"
#include "record_accessor.h"

namespace qvmon {

class SnapshotBuilder {
public:
    explicit SnapshotBuilder(std::unique_ptr<IRecordAccessor> accessor);

    // Records whose name or value cannot be read are skipped.
    std::vector<MetricSnapshot> BuildFromBundle(_qvlDataBundle* bundle);
    bool BuildOne(_qvlDataBundle* bundle, std::uint32_t index, MetricSnapshot& snapshot);

private:
    std::unique_ptr<IRecordAccessor> accessor_;
};

}  // namespace qvmon
