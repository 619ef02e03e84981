// Test doubles for configuring metric features: a collector that performs
// immediate reads from the operations' settings, a constant operation, fixed
// and value-checking requirements, and a metric plug-in that records its calls.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "operations/hw_operation.h"
#include "operations/input_msg.h"
#include "plugins/testing/idle_collector.h"
#include "plugins/metric_plugin.h"
#include "plugins/metric_plugin_capability.h"
#include "system/message_metadata.h"
#include "utils/plugin_requirements.h"

namespace hxtest {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Named values stated in the configuration; reading yields them as they stand.
class ConstantOperation : public pwr::Operation {
public:
    ConstantOperation() : pwr::Operation("CONSTANT", "") {}
    int set(const std::string& key, const std::string& value) override {
        m_pairs.emplace_back(key, value);
        return 0;
    }
    pwr::OperationMetadata* getOperationMetadata() const override {
        return new pwr::OperationMetadata(getName(), getType(), 0);
    }
    pwr::Operation* clone() const override { return new ConstantOperation(*this); }
    const KeyValues& pairs() const { return m_pairs; }

private:
    KeyValues m_pairs;
};

// A register-like operation of any type with the given keys; read and write.
class KeyedOperation : public HWOperation {
public:
    KeyedOperation(const std::string& type, const std::vector<std::string>& keys) : HWOperation(type, 8) {
        for (const std::string& key : keys) {
            addValidKey(key);
        }
    }
    pwr::Operation* clone() const override { return new KeyedOperation(*this); }
    bool isValidCommand_i(pwr::HXOpCommand) const override { return true; }
};

// Offers CONSTANT, MSR (ADDRESS) and TELEM (UNIT, ID). An immediate read of a
// message yields the constants' pairs and (operation name, ADDRESS) per MSR
// operation; an ADDRESS of "bad" fails the read. Writes record the message.
class SettingsCollector : public IdleCollector {
public:
    SettingsCollector() : IdleCollector("44444444-4444-4444-8444-444444444444") {
        addOperation(new ConstantOperation());
        addOperation(new KeyedOperation("MSR", {"ADDRESS"}));
        addOperation(new KeyedOperation("TELEM", {"UNIT", "ID"}));
    }
    int doImmediateRead(const pwr::InputMsg* message, Results& results) override {
        for (const pwr::Operation* operation : message->getOperations()) {
            if (const auto* constant = dynamic_cast<const ConstantOperation*>(operation)) {
                results.insert(results.end(), constant->pairs().begin(), constant->pairs().end());
            } else if (const auto* keyed = dynamic_cast<const KeyedOperation*>(operation)) {
                if (keyed->getSetting("ADDRESS") == "bad") {
                    return -1;
                }
                results.emplace_back(keyed->getName(), keyed->getSetting("ADDRESS"));
            }
        }
        return 0;
    }
    using CollectorPlugin::doImmediateRead;
};

// Holds when the REQUIREMENTS values contain (key, value).
class ValueRequirement : public pwr::PluginRequirement {
public:
    ValueRequirement(std::string key, std::string value)
        : PluginRequirement("VALUE", false), m_key(std::move(key)), m_value(std::move(value)) {}
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata&, const pwr::RequirementSettings& settings) const override {
        for (const auto& pair : settings) {
            if (pair.first == m_key && pair.second == m_value) {
                return true;
            }
        }
        return false;
    }

private:
    std::string m_key;
    std::string m_value;
};

// A metric plug-in whose feature set-up answers are chosen by the test; it
// records the values and feature metadata it is given. The message and record
// it makes for a feature belong to the caller.
class FeatureMetric : public MetricPlugin {
public:
    explicit FeatureMetric(const std::string& uuid) : MetricPlugin(uuid) {}

    pwr::MetricPluginCapability* offer(const std::string& name, const std::string& prefix, uint8_t metricId,
                                       uint64_t flags = 0, const std::string& group = "") {
        auto* capability = new pwr::MetricPluginCapability(name, name + " help", prefix, metricId, group);
        capability->setFlags(capability->getFlags() | flags);
        addCapability(capability);
        return capability;
    }

    int initReports(WriterStream*, const pwr::SystemMetadata&) override { return 0; }
    int finalizeReports() override { return 0; }
    int process(const pwr::SystemMetadata&, const hx_driver_msg*) override { return 0; }
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata&,
                             const FeatureMetadata& feature) override {
        initialized.push_back({feature.featureName, feature.platformName, initValues});
        if (addsMessage) {
            auto* made = new pwr::InputMsg("MADE", getId(), 7, 1);
            made->addReadTrigger("BEGIN");
            msgs.push_back(made);
            metadata.push_back(new pwr::MsgMetadata(getId(), 7, 0));
        }
        return initAnswer;
    }
    int finalizeCollection(const std::string& name, const KeyValues& values, const pwr::SystemMetadata&) override {
        finalized.emplace_back(name, values);
        return 0;
    }
    void notifyCommandlineParamsSet_i() override { notified.push_back(getCommandlineParams()); }

    struct Initialized {
        std::string feature;
        std::string platform;
        KeyValues values;
    };
    int initAnswer = 0;
    bool addsMessage = false;
    std::vector<Initialized> initialized;
    std::vector<std::pair<std::string, KeyValues>> finalized;
    std::vector<std::string> notified;
};

}  // namespace hxtest
