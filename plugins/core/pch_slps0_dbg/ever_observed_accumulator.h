// Accumulator of SampledValue metrics whose values are state descriptors: it
// remembers per entity whether "In State" was ever sampled and writes one
// Yes/No table at the end, rows in the order the entities first appeared.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "messages/accumulator.h"

class EverObservedAccumulator : public pwr::Accumulator {
public:
    int initialize(const pwr::Metric*, const pwr::SystemMetadata&) override { return 0; }
    int finalize(const pwr::Metric* metric) override;
    int processMessage(const pwr::Metric* metric) override;

    const std::vector<std::string>& entityNames() const { return m_entityNames; }
    bool observed(const std::string& name) const;

private:
    std::vector<std::string> m_entityNames;
    std::map<std::string, uint64_t> m_observed;
};
