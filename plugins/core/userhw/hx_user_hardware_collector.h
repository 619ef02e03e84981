// The collector that reads hardware registers from user space (MSRs, PCI
// configuration space and the configuration-database window, memory-mapped
// registers, telemetry endpoints) on machines where the engine's kernel driver
// cannot be reached. One reader thread per CPU with work executes the messages
// of each trigger and keeps its records; at the end they are joined into the
// collector's temp file. It also performs one-shot reads and writes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugins/collector_plugin.h"
#include "utils/plugin_requirements.h"

class DriverInterface;

// Holds while the kernel driver answers no version and, for MSR and telemetry
// reads, the device of CPU 0 (endpoint 0 or 1) can be opened.
class HXUserHardwareCollectorRequirement : public pwr::PluginRequirement {
public:
    HXUserHardwareCollectorRequirement(std::string guarded, DriverInterface& driver);
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata& system,
                                        const pwr::RequirementSettings& settings) const override;

private:
    std::string m_guarded;
    DriverInterface& m_driver;
};

class HXUserHardwareCollector : public CollectorPlugin {
public:
    static constexpr const char* c_uuid = "cf6e007d-3b8d-4f87-b539-c81feeca6117";
    static constexpr const char* c_tempName = "HXUserHardwareCollector";

    class Impl;

    explicit HXUserHardwareCollector(DriverInterface& driver);
    ~HXUserHardwareCollector() override;

    // 1 readers run, 0 dry run (not offered), -1 failure.
    int configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                  std::vector<pwr::Metadata*>& metadataOut, const std::string& tempPrefix,
                  const std::string& resultPath, bool lowOverhead, const std::vector<pwr::HXClockSource*>& clocks,
                  const std::map<int, std::string>& dryRunNames, unsigned intervalMs) override;
    int startCollection() override;
    int stopCollection() override;
    int pollCollection() override;
    int finalizeCollection(CollectionData& data) override;
    bool canCollectMessage(const pwr::InputMsg* message) override;
    using CollectorPlugin::doImmediateRead;
    // Immediate operations: 0 success, 1 failure.
    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override;
    int doImmediateRead(const pwr::InputMsg* message, Results& results) override;
    int doImmediateWrite(pwr::Operation* operation, const std::string& cpu) override;
    int doImmediateWrite(const pwr::InputMsg* message) override;

private:
    Impl& impl();

    std::unique_ptr<Impl> m_impl;
};
