// Components of the flexible telemetry plug-in: each configuration message
// becomes one component that keeps the previous sample of its 32-bit counters
// and turns every new sample's differences into metric data. EDRAM EC0
// residency, voltage-regulator power states and component maximum
// temperatures differ only in that last step.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/plugin.h"

struct hx_driver_msg;
namespace pwr {
class DataDescriptor;
class DataElement;
class Metric;
class SystemMetadata;
}  // namespace pwr

class FlexTelem {
public:
    explicit FlexTelem(const std::vector<std::string>& counterNames);
    virtual ~FlexTelem();
    FlexTelem(const FlexTelem&) = delete;
    FlexTelem& operator=(const FlexTelem&) = delete;

    // Builds the metric and its data elements for a collection.
    virtual bool initialize(const pwr::SystemMetadata& system) = 0;
    // Reports the interval from the previous accepted sample to `tsc`.
    virtual bool processDiffSamples(uint64_t tsc, std::vector<uint32_t>& differences, bool resetInterval) = 0;

    // Takes one sample: the first accepted one is the baseline, each later one yields its differences.
    bool processMessage(uint64_t tsc, const hx_driver_msg* msg, Plugin::ResetReason reason);
    bool finalizeReport();

    const pwr::Metric* metric() const { return m_metric.get(); }
    const std::vector<std::string>& counterNames() const { return m_counterNames; }

protected:
    bool m_needBaseline = true;
    std::vector<uint32_t> m_previous;
    uint64_t m_lastTsc = 0;
    std::unique_ptr<pwr::Metric> m_metric;
    std::vector<std::unique_ptr<pwr::DataElement>> m_elements;
    std::vector<std::string> m_counterNames;
    bool m_invalidValueWarned = false;
    int32_t m_pchIndex = -1;
    bool m_skipPch = false;
};

// EC0 (active) residency of the EDRAM, per counter.
class ResidencyFlexTelem : public FlexTelem {
public:
    explicit ResidencyFlexTelem(const std::vector<std::string>& counterNames);
    bool initialize(const pwr::SystemMetadata& system) override;
    bool processDiffSamples(uint64_t tsc, std::vector<uint32_t>& differences, bool resetInterval) override;
    const std::vector<std::string>& entityNames() const { return m_entityNames; }

private:
    std::vector<std::string> m_entityNames;
    bool m_firstInterval = true;
    float m_clockMHz = 0.0f;
    bool m_hasUnknown = false;
};

// Time of the voltage regulator in its power states PS0 to PS3.
class VRPSFlexTelem : public FlexTelem {
public:
    explicit VRPSFlexTelem(const std::vector<std::string>& counterNames);
    bool initialize(const pwr::SystemMetadata& system) override;
    bool processDiffSamples(uint64_t tsc, std::vector<uint32_t>& differences, bool resetInterval) override;

private:
    bool m_firstInterval = true;
    float m_clockMHz = 0.0f;
    std::map<int, const pwr::DataDescriptor*> m_states;
};

// Maximum temperature per component, from counter pairs (samples, sum of readings).
class ThermalFlexTelem : public FlexTelem {
public:
    explicit ThermalFlexTelem(const std::vector<std::string>& counterNames);
    bool initialize(const pwr::SystemMetadata& system) override;
    bool processDiffSamples(uint64_t tsc, std::vector<uint32_t>& differences, bool resetInterval) override;
    const std::vector<std::string>& entityNames() const { return m_entityNames; }

private:
    std::vector<std::string> m_entityNames;
    bool m_restartPending = false;
};
