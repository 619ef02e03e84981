// Conditions on the measured machine that a plug-in capability or a hardware
// operation needs: CPU, chipset, OS, integrated GPU, CPUID bits, firmware
// energy reporting, configuration switches, driver version; and groups of them.
// They are evaluated against the machine's system metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "system/platform_metadata.h"

// Expresses what a feature needs from the machine as a tree of yes/no conditions. Each leaf keeps
// its parameters from construction, and a group holds further conditions and is itself one, so
// groups can nest. An evaluator passes the same system metadata and settings to holds(), which
// asks the virtual check of the concrete class and then applies the inversion flag. The checks are
// const, so asking does not alter a condition's own members.
class DriverInterface;

namespace pwr {

// A forward declaration is enough because this type is used only by reference here; CPUMetadata is
// stored by value and needs its full definition.
class SystemMetadata;

using RequirementSettings = std::vector<std::pair<std::string, std::string>>;

class PluginRequirement {
public:
    // Name and inversion flag are fixed here; the class has no setter for either.
    PluginRequirement(std::string name, bool invert) : m_name(std::move(name)), m_invert(invert) {}
    // Virtual because derived conditions are held and may be deleted through pointers to this
    // base.
    virtual ~PluginRequirement() = default;

    // The condition's own answer; the inversion flag is applied by the evaluator.
    virtual bool isPluginRequirementSatisfied_i(const SystemMetadata& system,
                                                const RequirementSettings& settings) const = 0;

    // The reference points into this object, so a caller that outlives the requirement must copy
    // the text.
    const std::string& getName() const { return m_name; }
    bool isInverted() const { return m_invert; }
    // The answer as an evaluator counts it: negated when the inversion flag is set.
    bool holds(const SystemMetadata& system, const RequirementSettings& settings) const {
        // Comparing two bools with != acts as exclusive or: answer true with the flag set gives
        // false, answer false with the flag set gives true, and a clear flag passes the answer
        // through. Calling the virtual check directly skips this step and loses the inversion.
        return isPluginRequirementSatisfied_i(system, settings) != m_invert;
    }

private:
    std::string m_name;
    bool m_invert;
};

class FMSPluginRequirement : public PluginRequirement {
public:
    FMSPluginRequirement(const CPUMetadata& cpu, bool invert) : PluginRequirement("FMS", invert), m_cpu(cpu) {}
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system, const RequirementSettings& settings) const override;

private:
    // A copy, so the CPU description given to the constructor need not outlive the requirement.
    CPUMetadata m_cpu;
};

class SCUPluginRequirement : public PluginRequirement {
public:
    SCUPluginRequirement(const uint32_t& version, bool invert) : PluginRequirement("SCU", invert), m_version(version) {}
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system, const RequirementSettings& settings) const override;

private:
    uint32_t m_version;
};

class OSNamePluginRequirement : public PluginRequirement {
public:
    OSNamePluginRequirement(const std::string& osName, bool invert) : PluginRequirement("OS", invert), m_osName(osName) {}
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system, const RequirementSettings& settings) const override;

private:
    std::string m_osName;
};

class EnergyReportingPluginRequirement : public PluginRequirement {
public:
    // Passes false for inversion, so holds() returns the check's own answer unchanged.
    EnergyReportingPluginRequirement(std::string key, std::string displayName)
        : PluginRequirement("EnergyReportingEnabled", false), m_key(std::move(key)),
          m_displayName(std::move(displayName)) {}
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system, const RequirementSettings& settings) const override;

private:
    std::string m_key;
    std::string m_displayName;
    // No constructor parameter sets this, so every instance starts with 2.
    uint32_t m_bit = 2;
};

class IGFXPresentPluginRequirement : public PluginRequirement {
public:
    explicit IGFXPresentPluginRequirement(bool invert) : PluginRequirement("IGFX", invert) {}
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system, const RequirementSettings& settings) const override;
};

class CPUIDRequirement : public PluginRequirement {
public:
    // Leaf, mask and expected value are all uint32_t, so swapping them in a call compiles without
    // an error; keep the order leaf, register, mask, expected.
    CPUIDRequirement(uint32_t leaf, int32_t registerIndex, uint32_t mask, uint32_t expected, bool invert)
        : PluginRequirement("CPUID", invert), m_leaf(leaf), m_register(registerIndex), m_mask(mask),
          m_expected(expected) {}
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system, const RequirementSettings& settings) const override;

private:
    uint32_t m_leaf;
    int32_t m_register;  // 0 EAX, 1 EBX, 2 ECX, 3 EDX
    uint32_t m_mask;
    uint32_t m_expected;
};

class PCHPluginRequirement : public PluginRequirement {
public:
    PCHPluginRequirement(const std::string& chipset, bool invert) : PluginRequirement("PCH", invert), m_chipset(chipset) {}
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system, const RequirementSettings& settings) const override;

private:
    std::string m_chipset;
};

class VTIODisablePluginRequirement : public PluginRequirement {
public:
    // The caller's feature name becomes the requirement's name, so getName() can differ between
    // instances, unlike the classes that pass a fixed text.
    explicit VTIODisablePluginRequirement(std::string featureName) : PluginRequirement(std::move(featureName), false) {}
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system, const RequirementSettings& settings) const override;
};

class MetricEnabledRequirement : public PluginRequirement {
public:
    // Stores nothing of its own, so what tells one evaluation from another is the metadata and
    // settings passed in.
    MetricEnabledRequirement() : PluginRequirement("MetricEnabledRequirement", false) {}
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system, const RequirementSettings& settings) const override;
};

class PluginRequirementGroup : public PluginRequirement {
public:
    // all: true for all-of, false for any-of.
    explicit PluginRequirementGroup(bool all) : PluginRequirement("SYSTEM", false), m_all(all) {}
    bool addPluginRequirement(std::shared_ptr<PluginRequirement> requirement);
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system, const RequirementSettings& settings) const override;

private:
    // Shared ownership lets one requirement belong to several groups. A group must not contain
    // itself, directly or through a nested group: the pointers would form a cycle that is never
    // freed.
    std::vector<std::shared_ptr<PluginRequirement>> m_members;
    bool m_all;
};

class DriverRequirement : public PluginRequirement {
public:
    // minimumVersion packed as the driver reports it (major bits 32-39, minor 16-23, patch 0-7).
    DriverRequirement(DriverInterface* driver, uint64_t minimumVersion, std::string name = "DRIVER", bool invert = false)
        : PluginRequirement(std::move(name), invert), m_driver(driver), m_minimumVersion(minimumVersion) {}
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system, const RequirementSettings& settings) const override;

private:
    // A plain pointer that this class does not delete; the driver object has to outlive the
    // requirement wherever the check uses it.
    DriverInterface* m_driver;
    // With the packing above, version 5.2.1 is 0x500020001: 5 << 32, plus 2 << 16, plus 1. The
    // major part sits highest, so packed versions order correctly as plain integers while minor
    // and patch each stay within 8 bits.
    uint64_t m_minimumVersion;
};

}  // namespace pwr
