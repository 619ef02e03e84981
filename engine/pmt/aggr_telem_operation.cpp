/*
 * Describes one counter on one telemetry endpoint as operation settings, turns those settings into
 * a metadata record, and reads a counter once wherever the configuration locates it. The
 * AggrTelemImmediate constructor asks the configuration parser for the locations and builds one
 * operation for each, so its read methods only run what already exists. The endpoint id travels as
 * a text setting: it is written from the location and parsed back when values are keyed by
 * endpoint.
 */
#include "pmt/aggr_telem_operation.h"

#include "utils/hx_config_file_parser.h"
#include "system/message_metadata.h"

AggrTelemOperation::AggrTelemOperation() : HWOperation("AGGR-TELEM", 8) {
    init_i();
}

AggrTelemOperation::AggrTelemOperation(const std::string& counterName, const std::string& counterFieldName,
                                       const pwr::AggrTelemCounterInfo& location)
    : HWOperation("AGGR-TELEM", 8) {
    init_i();
    setEndpointGUID(location.guid);
    setEndpointId(location.endpointId);
    setSampleID(location.sampleId);
    // An empty range leaves BIT-RANGE unset, so the metadata omits it; the field name below is set
    // even when empty.
    if (!location.bitRange.empty()) {
        set("BIT-RANGE", location.bitRange);
    }
    set("COUNTER-NAME", counterName);
    set("COUNTER-FIELD-NAME", counterFieldName);
}

void AggrTelemOperation::init_i() {
    for (const char* key : {"COUNTER-NAME", "SAMPLE-ID", "ENDPOINT-ID", "GUID", "COUNTER-FIELD-NAME", "BIT-RANGE",
                            "DESCRIPTION", "DATA-FORMAT", "SCALE-FACTOR", "DIVIDER"}) {
        addValidKey(key);
    }
}

// The caller owns the returned record. With a counter name the record is made for that name,
// otherwise the base class supplies it and the descriptive settings are not copied.
pwr::OperationMetadata* AggrTelemOperation::getOperationMetadata() const {
    pwr::OperationMetadata* record = nullptr;
    if (hasSetting("COUNTER-NAME")) {
        record = getOperationMetadata_i(getSetting("COUNTER-NAME"));
        // The order of this list is the order of the values in the record, whatever order the
        // settings were made in.
        for (const char* key :
             {"COUNTER-FIELD-NAME", "BIT-RANGE", "DESCRIPTION", "DATA-FORMAT", "SCALE-FACTOR", "DIVIDER"}) {
            if (hasSetting(key)) {
                record->addValue(key, getSetting(key));
            }
        }
    } else {
        record = HWOperation::getOperationMetadata();
    }
    if (hasSetting("ENDPOINT-ID")) {
        record->addValue("ENDPOINT-ID", getSetting("ENDPOINT-ID"));
    }
    return record;
}

namespace pwr {

AggrTelemImmediate::AggrTelemImmediate(const std::string& platformName, const std::string& counterName,
                                       const std::string& counterFieldName)
    : m_platformName(platformName), m_counterName(counterName), m_counterFieldName(counterFieldName) {
    HXConfigFileParser::instance()->getAggrTelemCounterInfo(platformName, counterName, counterFieldName, m_locations);
    // Operations keep the order of m_locations, so the first operation belongs to the location
    // that getCounterMetadata returns.
    for (const AggrTelemCounterInfo& location : m_locations) {
        m_operations.push_back(std::make_unique<AggrTelemOperation>(counterName, counterFieldName, location));
    }
}

int AggrTelemImmediate::read(uint64_t& out) {
    // Several endpoints are refused like none, since one value could not tell which endpoint it
    // came from; out keeps its old value on failure.
    if (m_operations.size() != 1) {
        return 1;
    }
    unsigned long value = 0;
    if (m_operations.front()->read(value) != 0) {
        return 1;
    }
    out = value;
    return 0;
}

int AggrTelemImmediate::readFromMultiEndpoint(std::map<uint16_t, uint64_t>& out) {
    if (m_operations.empty()) {
        return 1;
    }
    for (const auto& op : m_operations) {
        unsigned long value = 0;
        uint16_t endpointId = 0;
        if (op->read(value) != 0 || !op->get<unsigned short>("ENDPOINT-ID", endpointId)) {
            return 1;
        }
        // Values stored before a later failure stay in the map, and a repeated endpoint id
        // overwrites the earlier value.
        out[endpointId] = value;
    }
    return 0;
}

AggrTelemCounterInfo AggrTelemImmediate::getCounterMetadata() const {
    return m_locations.empty() ? AggrTelemCounterInfo{} : m_locations.front();
}

}  // namespace pwr
