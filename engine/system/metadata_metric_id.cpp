/*
 * Picks the record class from the type tag and asks that class for its metric id.
 */
#include "system/metadata_metric_id.h"

#include "base/log.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"

namespace pwr {

namespace {

template <typename Record>
int metricIdOf(const Metadata& metadata, const char* tag) {
    // The tag alone does not prove the class, so the cast is checked: a record whose tag and class
    // disagree gives a warning and -1 instead of a bad access.
    const auto* record = dynamic_cast<const Record*>(&metadata);
    if (record == nullptr) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
        return -1;
    }
    return record->getMetricID();
}

}  // namespace

int metadataMetricId(const Metadata& metadata, const char* tag) {
    if (metadata.getType() == METADATA_MSG) {
        return metricIdOf<MsgMetadata>(metadata, tag);
    }
    if (metadata.getType() == METADATA_METRIC) {
        return metricIdOf<MetricMetadata>(metadata, tag);
    }
    PW_LOG_TAG(tag, PW_LOG_ERROR, "ERROR: Unknown metadata type received\n");
    return -1;
}

}  // namespace pwr
