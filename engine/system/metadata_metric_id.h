// Metric plug-ins route a metadata record to the instance of the feature it
// belongs to; message and metric records carry that feature's metric id.
#pragma once

#include "system/metadata.h"

namespace pwr {

// The metric id of a message or metric metadata record; -1 for any other
// record, after a warning or error logged under `tag`.
int metadataMetricId(const Metadata& metadata, const char* tag);

}  // namespace pwr
