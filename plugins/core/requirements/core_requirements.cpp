/*
 * Decides whether the kernel driver can serve a plug-in. Both requirements first ask the driver
 * for its version and compare it with the collection mode, and look up collector names only when
 * that passes. They differ in the second step: one wants a given collector, the other either of
 * two telemetry collectors.
 */
#include "requirements/core_requirements.h"

#include "hxkernelcollector_plugin/driver_connection.h"
#include "system/system_metadata.h"

namespace {

constexpr uint64_t c_lastVersionWithoutContinuous = 0x20006;  // 2.6.x, in the version's upper bits
constexpr uint16_t c_noId = 0xFFFF;

// The driver answers and can serve the configured collection mode.
bool driverServesCollection(const pwr::SystemMetadata& system) {
    // Version 0 counts as no driver. Otherwise the low 16 bits are dropped: 0x200060001 becomes
    // 0x20006, which is not above the limit, so it passes only when the quantum is 0.
    const uint64_t version = driverConnection().getDriverVersion();
    if (version == 0) {
        return false;
    }
    return (version >> 16) > c_lastVersionWithoutContinuous || system.continuousQuantumUs == 0;
}

bool driverHasCollector(const std::string& name) {
    return driverConnection().getID(name, pwr::HX_NAME_ID_COLLECTOR) != c_noId;
}

}  // namespace

HXKernelCollectorRequirement::HXKernelCollectorRequirement(const std::string& name)
    : pwr::PluginRequirement("HXKernelRequirement", false), m_collectorName(name) {}

bool HXKernelCollectorRequirement::isPluginRequirementSatisfied_i(const pwr::SystemMetadata& system,
                                                                  const pwr::RequirementSettings&) const {
    if (!driverServesCollection(system)) {
        return false;
    }
    // An empty name asks for the driver alone, without a collector lookup.
    return m_collectorName.empty() || driverHasCollector(m_collectorName);
}

AggrTelemRequirement::AggrTelemRequirement(bool checkCollectors)
    : pwr::PluginRequirement("AggrTelemRequirement", false), m_checkCollectors(checkCollectors) {}

bool AggrTelemRequirement::isPluginRequirementSatisfied_i(const pwr::SystemMetadata& system,
                                                          const pwr::RequirementSettings&) const {
    if (!driverServesCollection(system)) {
        return false;
    }
    // One of the two collectors is enough; "PMT" is looked up only when "CTA" is not found.
    return !m_checkCollectors || driverHasCollector("CTA") || driverHasCollector("PMT");
}
