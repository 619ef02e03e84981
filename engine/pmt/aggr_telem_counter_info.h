// Where one telemetry counter lies on one endpoint: the endpoint's layout GUID
// and id, the sample word of the counter and its bit range within that word.
#pragma once

#include <cstdint>
#include <string>

namespace pwr {

struct AggrTelemCounterInfo {
    static constexpr uint64_t c_notFoundSampleId = 0xdeadbeef;

    uint32_t guid = 0;
    uint16_t endpointId = 0;
    uint64_t sampleId = c_notFoundSampleId;
    std::string bitRange;  // "<msb>:<lsb>", or empty
};

}  // namespace pwr
