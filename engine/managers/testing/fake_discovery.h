// Test doubles for platform discovery: a discovery plug-in that publishes a
// chosen platform entry and records every step it is asked to run in a shared
// log, and a collector that answers immediate reads of "FAKE" operations with
// their ADDRESS setting (the text "fail" makes the read fail).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "operations/hw_operation.h"
#include "operations/input_msg.h"
#include "plugins/testing/idle_collector.h"
#include "plugins/platform_discovery_plugin.h"
#include "plugins/platform_discovery_plugin_capability.h"
#include "system/system_metadata.h"

namespace hxtest {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class FakeDiscovery : public PlatformDiscoveryPlugin {
public:
    FakeDiscovery(const std::string& uuid, std::string name, std::vector<std::string>& log,
                  const std::string& configurationTag = "FAKE-DETAILS")
        : PlatformDiscoveryPlugin(uuid), m_name(std::move(name)), m_log(log) {
        addCapability(new pwr::PlatformDiscoveryPluginCapability(m_name, m_name + " discovery", true,
                                                                 configurationTag));
    }

    // The entry published by the identification step: a fresh object each time.
    void publish(pwr::PlatformMetadataType type, const std::string& key, const std::string& displayName,
                 std::vector<std::string> values, bool required) {
        m_type = type;
        m_key = key;
        m_displayName = displayName;
        m_values = std::move(values);
        m_required = required;
        m_publishes = true;
    }
    // The identification step publishes a CPU entry of this family, model and stepping.
    void publishCpu(uint8_t family, uint8_t model, uint8_t stepping, const std::string& fms) {
        m_cpu[0] = family;
        m_cpu[1] = model;
        m_cpu[2] = stepping;
        publish(pwr::PLATFORM_CPU, "FMS", "CPU", {fms}, true);
    }

    int discoverPlatformDetails(pwr::SystemMetadata& system, const pwr::EmulationSpecifiers&) override {
        m_log.push_back(m_name + " identify");
        if (m_publishes) {
            std::unique_ptr<pwr::PlatformMetadata> entry;
            if (m_type == pwr::PLATFORM_CPU) {
                entry = std::make_unique<pwr::CPUMetadata>(m_cpu[0], m_cpu[1], m_cpu[2]);
            } else {
                entry = std::make_unique<pwr::PlatformMetadata>(m_key, m_displayName, "");
            }
            entry->values() = m_values;
            entry->flag1 = m_required ? 1 : 0;
            system.setPlatformMetadata(m_type, std::move(entry));
        }
        return answers["identify"];
    }
    int discoverAdvancedPlatformDetails(pwr::SystemMetadata&, const Pairs& values) override {
        m_log.push_back(m_name + " advanced");
        received = values;
        return answers["advanced"];
    }
    int discoverTopology(pwr::SystemMetadata&) override {
        m_log.push_back(m_name + " topology");
        return answers["topology"];
    }
    int discoverTopologyPostCollection(const std::deque<pwr::HXClockSync>&) override {
        m_log.push_back(m_name + " post");
        return answers["post"];
    }

    const std::string& name() const { return m_name; }
    pwr::PluginCapability* capability() const { return getCapabilities().front(); }

    // Result of each step by name ("identify", "advanced", "topology", "post"); 0 when unset.
    std::map<std::string, int> answers;
    Pairs received;

private:
    std::string m_name;
    std::vector<std::string>& m_log;
    bool m_publishes = false;
    pwr::PlatformMetadataType m_type = pwr::PLATFORM_GENERIC;
    std::string m_key;
    std::string m_displayName;
    std::vector<std::string> m_values;
    bool m_required = false;
    uint8_t m_cpu[3] = {0, 0, 0};
};

class FakeOperation : public HWOperation {
public:
    FakeOperation() : HWOperation("FAKE", 8) { addValidKey("ADDRESS"); }
    pwr::Operation* clone() const override { return new FakeOperation(*this); }
    std::string address() const { return getSetting("ADDRESS"); }
};

// Answers immediate reads of FAKE operations with (message name, ADDRESS);
// as the driver's collector (IOCTL) it answers the version read with
// `driverVersion` (fails when empty) and records the INPUT_PARAM of writes.
class FakeReadCollector : public IdleCollector {
public:
    explicit FakeReadCollector(const std::string& uuid) : IdleCollector(uuid) {
        addCapability(new pwr::PluginCapability("FAKE", "fake reads", true));
        addCapability(new pwr::PluginCapability("IOCTL", "driver requests", true));
        addOperation(new FakeOperation());
    }

    int doImmediateRead(const pwr::InputMsg* message, Results& results) override {
        const pwr::Operation* first = message->getOperations().front();
        if (first->getType() == "IOCTL") {
            if (driverVersion.empty()) {
                return -1;
            }
            results.emplace_back("IOCTL", driverVersion);
            return 0;
        }
        const auto* operation = dynamic_cast<const FakeOperation*>(first);
        if (operation == nullptr || operation->address() == "fail") {
            return -1;
        }
        results.emplace_back(message->getName(), operation->address());
        return 0;
    }
    int doImmediateWrite(const pwr::InputMsg* message) override {
        const auto* operation = dynamic_cast<const HWOperation*>(message->getOperations().front());
        writes.push_back(message->getName() + " " + operation->getType() + " " + operation->getSetting("NUMBER") +
                         " " + operation->getSetting("TYPE") + " " + operation->getSetting("INPUT_PARAM"));
        return writeAnswer;
    }
    using CollectorPlugin::doImmediateRead;
    using CollectorPlugin::doImmediateWrite;

    std::string driverVersion;
    std::vector<std::string> writes;
    int writeAnswer = 0;
};

}  // namespace hxtest
