// The platform sleep-state metric plug-in: "acpi-sstate" follows ACPI sleep
// transitions (suspend to RAM, hibernation) from the time stamps of the
// suspend and hibernate notifiers; "s0ix-sstate" samples the platform's S0ix
// residency counters through MMIO reads. One configuration holds the states
// described by the feature's key/value pairs and the two metrics.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/metric_plugin.h"

namespace pwr {
class DataDescriptor;
class MetricMetadata;
}  // namespace pwr

enum SStateMethod : uint8_t {
    SSTATE_NONE = 0,
    SSTATE_NOP = 1,
    SSTATE_READ = 2,
    SSTATE_INFER = 3,
    SSTATE_READTSC = 4,
};

extern const char* const g_methodNames[5];

class SStateMethodTranslator {
public:
    SStateMethodTranslator();
    // NONE, with a warning, for an unknown name.
    SStateMethod get(const std::string& name) const;

private:
    std::map<std::string, SStateMethod> m_methods;
};

extern const SStateMethodTranslator g_translate;

struct SStateDescription {
    uint64_t lastRawValue = 0;
    uint64_t value = 0;
    uint64_t offset = 0;
    std::string name = "Invalid";
    SStateMethod wakeupMethod = SSTATE_NONE;
    SStateMethod normalMethod = SSTATE_NONE;
    SStateMethod highestMethod = SSTATE_NONE;
    std::unique_ptr<pwr::DataElement> element;
    const pwr::DataDescriptor* valueDescriptor = nullptr;
    uint8_t acpiMask = 0xFF;
    // A counter value of this collection has been seen (the baseline exists).
    bool hasBaseline = false;
};

class SStateConfiguration {
public:
    static constexpr int c_s0ixKind = 0;
    static constexpr int c_acpiKind = 1;

    SStateConfiguration();
    ~SStateConfiguration();
    SStateConfiguration(const SStateConfiguration&) = delete;
    SStateConfiguration& operator=(const SStateConfiguration&) = delete;

    SStateDescription& lookup_i(const std::string& stateKey);
    void processMetadata(const std::vector<std::pair<std::string, std::string>>& values);
    int initReports(const pwr::SystemMetadata& system);
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg);
    int createTables();
    void getOrgMsgPayload(const hx_driver_msg* msg, std::string& text) const;
    // Clears every per-collection value: baselines, counts, previous time stamps.
    void beginCollection(uint64_t startTsc);

    std::unique_ptr<pwr::Metric> s0ixMetric;
    std::unique_ptr<pwr::Metric> acpiMetric;
    std::unique_ptr<pwr::MetricMetadata> metricMetadata;
    std::map<std::string, std::unique_ptr<SStateDescription>> states;
    std::vector<std::string> acpiStateKeys;
    std::vector<std::string> s0ixStateKeys;
    std::array<uint64_t, 2> previousTsc{};
    uint64_t counterSize = 4;
    // As configured ("MULTIPLIER"; 0 for "TSC"), and in clock ticks per counter tick once reports start.
    double scale = 1.0;
    double effectiveScale = 1.0;
    int32_t pluginId = 0;
    std::array<uint32_t, 2> recordCounts{};
    std::array<bool, 2> started{};

private:
    int processAcpi_i(const hx_driver_msg* msg, uint64_t now);
    int processS0ix_i(const hx_driver_msg* msg, uint64_t now, uint64_t interval);

    bool m_shortRecordWarned = false;
};

// The S0ix counters' MMIO block and the message that reads them.
struct MMIOInfo {
    void initField(const std::string& key, const std::string& value);
    void configureMMIO(std::vector<pwr::InputMsg*>& messages) const;

    int32_t pluginId = 0;
    uint64_t baseAddress = 0;
    uint64_t baseOffset = 0;
    uint64_t zeroMask = 0;
    bool hasAddress = false;
    uint32_t readSize = 4;
    std::vector<uint64_t> stateOffsets;
};

struct ACPIInfo {
    void configureACPI(std::vector<pwr::InputMsg*>& messages) const;
    void configureACPIBoundary(std::vector<pwr::InputMsg*>& messages) const;

    int32_t pluginId = 0;
};

class SState : public MetricPlugin {
public:
    static constexpr const char* c_uuid = "bc3aa9f6-d3ba-42fc-8512-5de6fc3fa4ae";

    SState();
    ~SState() override;

    uint8_t reset(ResetReason, uint64_t, const pwr::SystemMetadata&) override { return 0; }
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;
    int getDynamicHelpDisplayType(const KeyValues&, const pwr::SystemMetadata&, const FeatureMetadata&) override {
        return 0;
    }
    void getOrgMsgPayload(const hx_driver_msg* msg, std::string& out) const override;

    SStateConfiguration* configuration() const { return m_configuration.get(); }

private:
    std::unique_ptr<SStateConfiguration> m_configuration;
    // The reports of the configuration's collection are done: the next metadata starts a new one.
    bool m_reportsDone = false;
};
