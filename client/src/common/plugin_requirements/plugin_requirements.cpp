/*
 * Decides whether a plug-in's needs are met by comparing them with the detected system, CPUID
 * registers, the driver version or the plug-in's settings. Each check returns its own plain
 * answer, while a group asks its members through holds, so that their inversion counts. Some
 * failing checks also tell the user why. Process-wide state keeps those notes from repeating: one
 * flag each for energy reporting and integrated graphics, and a list of names for the sign-in
 * security check.
 */
#include "utils/plugin_requirements.h"

#include <algorithm>
#include <atomic>
#include <ostream>

#include "base/log.h"
#include "collector_interface/process_owned.h"
#include "environment/plugin_environment.h"
#include "plugins/driver_interface.h"
#include "system/pch_metadata.h"
#include "system/system_metadata.h"
#include "utils/processor.h"

namespace pwr {

namespace {

// Set by the first note and never cleared, so a later failure stays silent even if its display
// name differs.
std::atomic_flag s_energyReportingNoteShown = ATOMIC_FLAG_INIT;
std::atomic_flag s_igfxNoteShown = ATOMIC_FLAG_INIT;

// Added to as plug-ins check their requirements: a forked child's exit leaves the
// parent's as it is (collector_interface/process_owned.h).
std::vector<std::string>& disabledFeatures() {
    static process_end::ProcessOwned<std::vector<std::string>> s_disabled;
    return s_disabled.get();
}

// A note for the user: printed whatever the debug level and queued for the writers.
void emitNote(const std::string& note) {
    // The note is passed as an argument to %s, so a percent sign in a name is not read as a
    // format.
    logFormat(logTarget(PW_LOG_WARNING), PW_LOG_FATAL, "%s\n", note.c_str());
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->queuedTextMessages.push_back(note);
    }
}

// The highest CPUID leaf of the leaf's range (basic or extended); 0 when unknown.
uint32_t maxLeafFor(uint32_t leaf) {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaves 0 and 0x80000000 report in EAX the end of their own range, so leaf 6 is judged by the
    // first and 0x80000002 by the second.
    getCpuid(leaf < 0x80000000u ? 0u : 0x80000000u, &eax, &ebx, &ecx, &edx);
    return eax;
}

}  // namespace

bool FMSPluginRequirement::isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                          const RequirementSettings&) const {
    const auto* cpu = dynamic_cast<const CPUMetadata*>(system.getPlatformMetadata(PLATFORM_CPU));
    if (cpu == nullptr) {
        return false;
    }
    // A stepping of 0 on either side matches any: a requirement for stepping 5 fails on stepping 4
    // but holds on stepping 0.
    if (m_cpu.stepping != 0 && cpu->stepping != 0) {
        return m_cpu.family == cpu->family && m_cpu.model == cpu->model && m_cpu.stepping == cpu->stepping;
    }
    return m_cpu.family == cpu->family && m_cpu.model == cpu->model;
}

bool SCUPluginRequirement::isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                          const RequirementSettings&) const {
    return m_version == system.scuVersion;
}

bool OSNamePluginRequirement::isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                             const RequirementSettings&) const {
    return m_osName == system.osName;
}

bool EnergyReportingPluginRequirement::isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                                      const RequirementSettings&) const {
    const auto* pch = dynamic_cast<const PCHMetadata*>(system.getPlatformMetadata(PLATFORM_PCH));
    if (pch == nullptr) {
        return false;
    }
    const std::map<std::string, uint32_t> configuration = pch->getEnergyReportingConfiguration();
    // An empty configuration passes, but a filled one that lacks the key fails without a note.
    if (configuration.empty()) {
        return true;
    }
    const auto entry = configuration.find(m_key);
    if (entry == configuration.end()) {
        return false;
    }
    // With m_bit 2, 0x4 passes and 0x3 fails. The bit number must stay below 32, the width of the
    // value.
    if (((entry->second >> m_bit) & 1u) != 0) {
        return true;
    }
    const std::string note = "Energy Reporting is disabled in BIOS. " +
                             (m_displayName.empty() ? std::string("Certain PCH related metrics are disabled.")
                                                    : m_displayName + " is disabled.");
    // test_and_set returns the previous state, so just one caller prints even when threads arrive
    // together.
    if (!s_energyReportingNoteShown.test_and_set()) {
        emitNote(note);
    }
    return false;
}

bool IGFXPresentPluginRequirement::isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                                  const RequirementSettings&) const {
    if (system.igfxCapable != 0) {
        return true;
    }
    if (!s_igfxNoteShown.test_and_set()) {
        emitNote("An integrated graphics device is not detected. Integrated graphics related metrics are disabled.");
    }
    return false;
}

// A leaf beyond the processor's range answers false instead of comparing
// registers that CPUID never filled.
bool CPUIDRequirement::isPluginRequirementSatisfied_i(const SystemMetadata&, const RequirementSettings&) const {
    // The index picks EAX, EBX, ECX or EDX, and must be checked before it is used on the array
    // below.
    if (m_register < 0 || m_register > 3 || maxLeafFor(m_leaf) < m_leaf) {
        return false;
    }
    unsigned int registers[4] = {0, 0, 0, 0};
    getCpuid(m_leaf, &registers[0], &registers[1], &registers[2], &registers[3]);
    // With EAX 0x84 and mask 0x80 the result is 0x80. An expected bit outside the mask can never
    // match.
    return (registers[m_register] & m_mask) == m_expected;
}

// The required text may stand anywhere in the platform-name list, so one
// requirement covers every chipset name that contains it.
bool PCHPluginRequirement::isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                          const RequirementSettings&) const {
    // An empty m_chipset is found in any name, so it holds everywhere.
    return system.platformName.find(m_chipset) != std::string::npos;
}

bool VTIODisablePluginRequirement::isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                                  const RequirementSettings&) const {
    if (system.vtio != 1) {
        return true;
    }
    std::vector<std::string>& disabled = disabledFeatures();
    // Remembering names rather than one flag gives each disabled feature its own note, once.
    if (std::find(disabled.begin(), disabled.end(), getName()) == disabled.end()) {
        emitNote("NOTE: " + getName() + " has been disabled due to Enhanced Sign-in Security being enabled.");
        disabled.push_back(getName());
    }
    return false;
}

bool MetricEnabledRequirement::isPluginRequirementSatisfied_i(const SystemMetadata&,
                                                              const RequirementSettings& settings) const {
    // No settings at all counts as enabled, but once there are some, one of them has to say TRUE.
    if (settings.empty()) {
        return true;
    }
    bool enabled = false;
    for (const auto& [key, value] : settings) {
        if (g_pluginEnvironment != nullptr && g_pluginEnvironment->nullLogger != nullptr) {
            *g_pluginEnvironment->nullLogger << "REQ. VALUE Key: " << key << ", Value: " << value << std::endl;
        }
        // A substring match, so X_METRIC-ENABLED counts too. When several keys match, the last
        // valid value wins.
        if (key.find("METRIC-ENABLED") == std::string::npos) {
            continue;
        }
        if (value == "TRUE") {
            enabled = true;
        } else if (value == "FALSE") {
            enabled = false;
        } else {
            // The earlier answer is kept: TRUE followed by an invalid value still gives true.
            PW_LOG(PW_LOG_ERROR, "ERROR: invalid METRIC-ENABLED value %s received: MUST be TRUE or FALSE\n",
                   value.c_str());
        }
    }
    return enabled;
}

// The pointer must not be null, because evaluation calls through it unchecked.
bool PluginRequirementGroup::addPluginRequirement(std::shared_ptr<PluginRequirement> requirement) {
    m_members.push_back(std::move(requirement));
    return true;
}

bool PluginRequirementGroup::isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                            const RequirementSettings& settings) const {
    for (const auto& member : m_members) {
        const bool answer = member->holds(system, settings);
        // All-of stops at the first false and any-of at the first true; later members are not
        // asked.
        if (answer != m_all) {
            return answer;
        }
    }
    // No member decided the matter, so all-of holds and any-of fails, except that an empty group
    // holds in both modes.
    return m_members.empty() || m_all;
}

bool DriverRequirement::isPluginRequirementSatisfied_i(const SystemMetadata&, const RequirementSettings&) const {
    if (m_driver == nullptr) {
        return false;
    }
    const uint64_t found = m_driver->getDriverVersion();
    // The major number sits in the highest bits, so comparing whole values orders versions: 2.10.3
    // is above 2.9.9.
    if (found >= m_minimumVersion) {
        return true;
    }
    // These split the value for the message only; the comparison above uses all of its bits.
    const auto major = [](uint64_t v) { return static_cast<unsigned>((v >> 32) & 0xFF); };
    const auto minor = [](uint64_t v) { return static_cast<unsigned>((v >> 16) & 0xFF); };
    const auto patch = [](uint64_t v) { return static_cast<unsigned>(v & 0xFF); };
    PW_LOG_TAG("DRIVERREQ", PW_LOG_WARNING, "WARNING: Driver version %u.%u.%u found, minimum driver required is %u.%u.%u\n",
               major(found), minor(found), patch(found), major(m_minimumVersion), minor(m_minimumVersion),
               patch(m_minimumVersion));
    return false;
}

}  // namespace pwr
