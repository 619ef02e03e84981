// The frame every telemetry counter plug-in shares: one capability per row of
// its constant feature table, one instance per requested feature, and the
// routing of configuration, stored metadata, resets and raw records to the
// instance of the record's metric id. The members differ in their identity,
// table and instance class, and in how they fold their instances' answers
// and which lines they log, given by a policy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aggr_telem/aggr_telem_instance.h"
#include "base/log.h"
#include "plugins/metric_plugin.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "utils/line_reader.h"
#include "utils/plugin_requirements.h"

using AggrTelemFeatureTable = std::map<uint32_t, AggrTelemFeatureRow>;

// Where a member's frame differs from the reference (power) plug-in. The
// defaults are the reference plug-in's answers; each member states its own.
struct AggrTelemFramePolicy {
    // The wording of the frame's own errors: the reference plug-in's (Standard), short lines
    // naming no function (Terse), or lines naming the function and metric id (Detailed).
    enum class Texts { Standard, Terse, Detailed };
    // What initializeCollection does with the instance's answer: pass it on and drop the
    // instance when it is exactly 1 (OnOne) or anything but 0 (OnNonzero); or answer 0
    // and keep the instance whatever it answered (Kept).
    enum class Refusal { OnOne, OnNonzero, Kept };
    // How the instances' answers to one operation become the plug-in's: 1 when any
    // instance answered exactly 1 (One) or anything but 0 (Nonzero); 0 whatever they
    // answered (Zero). Every instance is called in each case.
    enum class Fold { One, Nonzero, Zero };

    const char* uuid;
    const char* tag;
    const char* className;
    Texts texts = Texts::Standard;
    // Each capability also needs METRIC-ENABLED (or no settings at all).
    bool metricEnabledRequirement = false;
    Refusal refusal = Refusal::OnOne;
    Fold initReports = Fold::One;
    Fold finalizeReports = Fold::One;
    Fold resets = Fold::One;
    Fold deviceResets = Fold::One;
    // False: the plug-in keeps the base answer 1 and never tells the instances.
    bool forwardResets = true;
    bool forwardDeviceResets = true;
    // A line for every instance whose answer the operation's fold counts as a failure:
    // for initReports a warning (an error with the Detailed texts).
    bool logInitReportsErrors = true;
    bool logFinalizeErrors = false;
    bool logResetErrors = false;
    // Stored metadata whose metric id has no row: a line of the plug-in's own after the
    // invalid-id line (false: that line alone).
    bool logMetadataWithoutRow = true;
};

template <class Instance>
class AggrTelemFrame : public MetricPlugin {
public:
    using InstanceFactory =
        std::function<std::unique_ptr<Instance>(uint32_t pluginId, uint32_t metricId, const AggrTelemFeatureRow& row)>;

    AggrTelemFrame(const AggrTelemFramePolicy& policy, const AggrTelemFeatureTable& table, InstanceFactory factory)
        : MetricPlugin(policy.uuid), m_policy(policy), m_table(table), m_factory(std::move(factory)) {
        for (const auto& [metricId, row] : m_table) {
            auto* capability =
                new pwr::MetricPluginCapability(row.name, row.description, row.metricKey, static_cast<uint8_t>(metricId));
            for (const std::string& group : row.groups) {
                capability->groupNames().insert(pwr::LineReader::trim(group));
            }
            if (row.hidden) {
                capability->setFlags(capability->getFlags() | pwr::PluginCapability::c_flagHidden);
            }
            for (const auto& requirement : row.requirements) {
                capability->addRequirement(requirement);
            }
            if (m_policy.metricEnabledRequirement) {
                capability->addRequirement(std::make_shared<pwr::MetricEnabledRequirement>());
            }
            addCapability(capability);
            m_featureIds[row.name] = metricId;
        }
    }

    // 0 when the feature's instance exists afterwards; 1 for an id outside the
    // table or a row that no instance class serves (the factory answers null).
    int addFeatureInstance(const int metricId) {
        const auto row = m_table.find(static_cast<uint32_t>(metricId));
        if (row == m_table.end()) {
            if (m_policy.texts == AggrTelemFramePolicy::Texts::Terse) {
                PW_LOG_TAG(m_policy.tag, pwr::PW_LOG_ERROR, "ERROR: Non-existent metricID found!\n");
            } else {
                PW_LOG_TAG(m_policy.tag, pwr::PW_LOG_ERROR, "ERROR: %s: Invalid metric id %d\n",
                           signature("int ", "::addFeatureInstance(const int)").c_str(), metricId);
            }
            return 1;
        }
        if (m_instances.count(row->first) != 0) return 0;
        std::unique_ptr<Instance> instance = m_factory(static_cast<uint32_t>(getId()), row->first, row->second);
        if (instance == nullptr) {
            PW_LOG_TAG(m_policy.tag, pwr::PW_LOG_ERROR, "ERROR: %s: Invalid feature %s\n",
                       signature("int ", "::addFeatureInstance(const int)").c_str(), row->second.name.c_str());
            return 1;
        }
        m_instances[row->first] = std::move(instance);
        return 0;
    }

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override {
        const std::string where = signature(
            "virtual int ",
            "::initializeCollection(std::vector<pwr::InputMsg *> &, std::vector<pwr::Metadata *> &, const "
            "std::vector<pwr::KeyValuePair> &, const pwr::SystemMetadata &, const FeatureMetadata &)");
        const auto id = m_featureIds.find(feature.featureName);
        if (id == m_featureIds.end()) {
            PW_LOG_TAG(m_policy.tag, pwr::PW_LOG_ERROR, "ERROR: %s: Unable to find metric id for %s.\n", where.c_str(),
                       feature.featureName.c_str());
            return 1;
        }
        if (addFeatureInstance(static_cast<int>(id->second)) != 0) {
            if (m_policy.texts == AggrTelemFramePolicy::Texts::Detailed) {
                PW_LOG_TAG(m_policy.tag, pwr::PW_LOG_ERROR, "ERROR: %s: Unable to add feature instance for %s.\n",
                           where.c_str(), feature.featureName.c_str());
            } else {
                PW_LOG_TAG(m_policy.tag, pwr::PW_LOG_WARNING, "WARNING: %s: Error adding feature instance for %s\n",
                           where.c_str(), feature.featureName.c_str());
            }
            return 1;
        }
        const auto instance = m_instances.find(id->second);
        const int result = instance->second->initializeCollection(messages, metadata, initValues, system, feature);
        switch (m_policy.refusal) {
            case AggrTelemFramePolicy::Refusal::Kept:
                return 0;
            case AggrTelemFramePolicy::Refusal::OnOne:
                if (result == 1) m_instances.erase(instance);
                return result;
            case AggrTelemFramePolicy::Refusal::OnNonzero:
                if (result != 0) m_instances.erase(instance);
                return result;
        }
        return result;
    }

    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override {
        if (metadata == nullptr) {
            PW_LOG_TAG(m_policy.tag, pwr::PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return 1;
        }
        // Every id the record carries goes to addFeatureInstance, a negative one included:
        // only a record of the wrong class is refused here.
        std::optional<int> recordId;
        if (metadata->getType() == pwr::METADATA_MSG) {
            const auto* message = dynamic_cast<const pwr::MsgMetadata*>(metadata);
            if (message != nullptr) recordId = message->getMetricID();
        } else if (metadata->getType() == pwr::METADATA_METRIC) {
            const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata);
            if (metric != nullptr) recordId = metric->getMetricID();
        } else {
            PW_LOG_TAG(m_policy.tag, pwr::PW_LOG_ERROR, "ERROR: Unknown metadata type received\n");
            return 1;
        }
        if (!recordId) {
            PW_LOG_TAG(m_policy.tag, pwr::PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return 1;
        }
        const int metricId = *recordId;
        if (addFeatureInstance(metricId) != 0) {
            if (!m_policy.logMetadataWithoutRow) return 1;
            switch (m_policy.texts) {
                case AggrTelemFramePolicy::Texts::Terse:
                    PW_LOG_TAG(m_policy.tag, pwr::PW_LOG_ERROR, "ERROR: Unknown metricID\n");
                    break;
                case AggrTelemFramePolicy::Texts::Detailed:
                    PW_LOG_TAG(m_policy.tag, pwr::PW_LOG_ERROR,
                               "ERROR: %s: Unable to add feature instance for metric id %d\n",
                               signature("virtual int ",
                                         "::processMetadata(const pwr::SystemMetadata &, const pwr::Metadata *)")
                                   .c_str(),
                               metricId);
                    break;
                case AggrTelemFramePolicy::Texts::Standard:
                    PW_LOG_TAG(m_policy.tag, pwr::PW_LOG_ERROR,
                               "ERROR: Unable to add feature instance with metric id %d", metricId);
                    break;
            }
            return 1;
        }
        return m_instances.at(static_cast<uint32_t>(metricId))->processMetadata(system, metadata);
    }

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override {
        const std::string where = signature("virtual int ", "::initReports(WriterStream *, const pwr::SystemMetadata &)");
        int result = 0;
        for (auto& [metricId, instance] : m_instances) {
            if (!fails(m_policy.initReports, instance->initReports(stream, system))) continue;
            result = 1;
            if (!m_policy.logInitReportsErrors) continue;
            if (m_policy.texts == AggrTelemFramePolicy::Texts::Detailed) {
                PW_LOG_TAG(m_policy.tag, pwr::PW_LOG_ERROR, "ERROR: %s: Unable to call initReports for metric id %d\n",
                           where.c_str(), static_cast<int>(metricId));
            } else {
                PW_LOG_TAG(m_policy.tag, pwr::PW_LOG_WARNING, "WARNING: %s: initReports error", where.c_str());
            }
        }
        return result;
    }

    int finalizeReports() override {
        int result = 0;
        for (auto& entry : m_instances) {
            if (!fails(m_policy.finalizeReports, entry.second->finalizeReports())) continue;
            result = 1;
            if (m_policy.logFinalizeErrors) {
                PW_LOG_TAG(m_policy.tag, pwr::PW_LOG_WARNING, "WARNING: %s: finalizeReports error",
                           signature("virtual int ", "::finalizeReports()").c_str());
            }
        }
        return result;
    }

    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override {
        if (msg == nullptr) return 0;
        const auto instance = m_instances.find(msg->metricId);
        if (instance == m_instances.end()) return 1;
        return instance->second->process(system, msg);
    }

    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override {
        if (!m_policy.forwardResets) return MetricPlugin::reset(reason, tsc, system);
        uint8_t result = 0;
        for (auto& entry : m_instances) {
            if (!fails(m_policy.resets, entry.second->reset(reason, tsc, system))) continue;
            result = 1;
            if (m_policy.logResetErrors) {
                PW_LOG_TAG(m_policy.tag, pwr::PW_LOG_WARNING, "WARNING: %s: reset error",
                           signature("virtual Plugin::ResetReturnCode ",
                                     "::reset(enum ResetReason, pw_u64_t, const pwr::SystemMetadata &)")
                               .c_str());
            }
        }
        return result;
    }

    void beginResultRead() override {
        for (auto& entry : m_instances) entry.second->beginResultRead();
    }

    uint8_t pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata& system) override {
        if (!m_policy.forwardDeviceResets) return MetricPlugin::pmtDevReset(endpointId, tsc, system);
        uint8_t result = 0;
        for (auto& entry : m_instances) {
            if (fails(m_policy.deviceResets, entry.second->pmtDevReset(endpointId, tsc, system))) result = 1;
        }
        return result;
    }

    // The instance of a metric id; null when the feature has none.
    Instance* instance(uint32_t metricId) const {
        const auto it = m_instances.find(metricId);
        return it == m_instances.end() ? nullptr : it->second.get();
    }
    const std::map<uint32_t, std::unique_ptr<Instance>>& instances() const { return m_instances; }

private:
    static bool fails(AggrTelemFramePolicy::Fold fold, int answer) {
        switch (fold) {
            case AggrTelemFramePolicy::Fold::One:
                return answer == 1;
            case AggrTelemFramePolicy::Fold::Nonzero:
                return answer != 0;
            case AggrTelemFramePolicy::Fold::Zero:
                return false;
        }
        return false;
    }

    std::string signature(const char* prefix, const char* operation) const {
        return std::string(prefix) + m_policy.className + operation;
    }

    AggrTelemFramePolicy m_policy;
    const AggrTelemFeatureTable& m_table;
    InstanceFactory m_factory;
    std::map<std::string, uint32_t> m_featureIds;
    std::map<uint32_t, std::unique_ptr<Instance>> m_instances;
};
