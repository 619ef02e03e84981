// One of the RAPL power plug-in's metric containers ("Package Power" or
// "DRAM Power") with one data element per topology node, in node order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "messages/data_element.h"
#include "messages/metric.h"

namespace pwr {
class SystemMetadata;
class TNode;
}  // namespace pwr

class PowerSample {
public:
    // Throws the C string "Invalid name passed to PowerSample constructor" for another name.
    PowerSample(const std::string& name, const pwr::SystemMetadata& system, const std::vector<const pwr::TNode*>& nodes);

    pwr::Metric& metric() { return *m_metric; }
    // Element `position`, null beyond the nodes.
    pwr::DataElement* element(size_t position) {
        return position < m_elements.size() ? m_elements[position].get() : nullptr;
    }

private:
    std::unique_ptr<pwr::Metric> m_metric;
    std::vector<std::unique_ptr<pwr::DataElement>> m_elements;
};
