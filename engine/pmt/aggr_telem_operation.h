// The hardware operation that reads one counter of a telemetry endpoint, and
// a one-shot reader that locates a counter on every loaded endpoint through
// the parsed configuration and reads it at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "operations/hw_operation.h"
#include "pmt/aggr_telem_counter_info.h"

class AggrTelemOperation : public HWOperation {
public:
    // The bare operation; the creator fills the settings.
    AggrTelemOperation();
    // The operation of a counter located on one endpoint.
    AggrTelemOperation(const std::string& counterName, const std::string& counterFieldName,
                       const pwr::AggrTelemCounterInfo& location);
    AggrTelemOperation(const AggrTelemOperation&) = default;

    pwr::OperationMetadata* getOperationMetadata() const override;
    pwr::Operation* clone() const override { return new AggrTelemOperation(*this); }

    int setEndpointGUID(uint32_t guid) { return set("GUID", pwr::toString(guid)); }
    int setEndpointId(uint16_t endpointId) { return set("ENDPOINT-ID", pwr::toString(endpointId)); }
    int setSampleID(uint64_t sampleId) { return set("SAMPLE-ID", pwr::toString(sampleId)); }
    std::string getCounterFieldName() const { return getSetting("COUNTER-FIELD-NAME"); }

private:
    void init_i();
};

namespace pwr {

class AggrTelemImmediate {
public:
    AggrTelemImmediate(const std::string& platformName, const std::string& counterName,
                       const std::string& counterFieldName);
    AggrTelemImmediate(const AggrTelemImmediate&) = delete;
    AggrTelemImmediate& operator=(const AggrTelemImmediate&) = delete;

    // 0 with the value when the counter lies on exactly one endpoint and reads; 1 otherwise.
    int read(uint64_t& out);
    // 0 with one value per endpoint id; 1 without endpoints or at the first failure.
    int readFromMultiEndpoint(std::map<uint16_t, uint64_t>& out);
    // The location on the first endpoint; the not-found record without endpoints.
    AggrTelemCounterInfo getCounterMetadata() const;

private:
    std::string m_platformName;
    std::string m_counterName;
    std::string m_counterFieldName;
    std::vector<AggrTelemCounterInfo> m_locations;
    std::vector<std::unique_ptr<AggrTelemOperation>> m_operations;
};

}  // namespace pwr
