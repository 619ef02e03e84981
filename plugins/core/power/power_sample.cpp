/*
 * Builds the metric and data elements behind one power container; the work happens in the
 * constructor. The name selects the package or DRAM branch, and each branch makes the metric
 * first, then one element per node in the order given, so that `element(i)` matches `nodes[i]`.
 * All elements share one "Power" descriptor, and both metrics are sampled deltas of an energy
 * quantity. The group labels are set last because they are the same for both kinds.
 */
#include "power/power_sample.h"

#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "system/top_tree.h"

namespace {

const char* const c_dieNote =
    "Note: Die-level power is included in package power on platforms with a multi-die CPU topology.";

}  // namespace

PowerSample::PowerSample(const std::string& name, const pwr::SystemMetadata& system,
                         const std::vector<const pwr::TNode*>& nodes) {
    const bool package = name == "Package Power";
    // Checked before anything is created. The thrown value is a `const char*`, so a handler for
    // `std::exception` does not catch it.
    if (!package && name != "DRAM Power") throw "Invalid name passed to PowerSample constructor";
    const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Power", ""));
    pwr::EntityHandle* system_ = pwr::EntityHandle::getSystemHandle();
    if (package) {
        m_metric = std::make_unique<pwr::Metric>(name, pwr::Metric::SampledDelta, "PACKAGE-POWER-REPORT", "PKG-PWR",
                                                 system, pwr::Quantity::energy());
        m_metric->setPreMetricTextInfo(c_dieNote);
        for (const pwr::TNode* node : nodes) {
            m_elements.push_back(
                std::make_unique<pwr::DataElement>(pwr::EntityHandle::getCPUEntityHandle(node), descriptor));
        }
        // With no nodes a single "Package" element stands in, so `element(0)` is non-null even
        // then.
        if (nodes.empty()) {
            m_elements.push_back(
                std::make_unique<pwr::DataElement>(pwr::EntityHandle::create("Package", system_), descriptor));
        }
    } else {
        m_metric = std::make_unique<pwr::Metric>(name, pwr::Metric::SampledDelta, "DRAM-POWER-REPORT", "DRAM-PWR",
                                                 system, pwr::Quantity::energy());
        pwr::EntityHandle* dram = pwr::EntityHandle::create("DRAM", system_);
        for (const pwr::TNode* node : nodes) {
            // Node 1 becomes "DRAM_1" under the common "DRAM" parent; with no nodes the parent
            // itself carries the only element.
            pwr::EntityHandle* entity = pwr::EntityHandle::create("DRAM_" + std::to_string(node->getID()), dram);
            m_elements.push_back(std::make_unique<pwr::DataElement>(entity, descriptor));
        }
        if (nodes.empty()) m_elements.push_back(std::make_unique<pwr::DataElement>(dram, descriptor));
    }
    m_metric->setEntityGroupInfo(pwr::FieldDescription("Component", ""));
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("Metric Type", ""));
}
