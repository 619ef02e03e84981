// Package and core C-state residencies for continuous collections: every
// sample of a package's (or core's) residency counters is turned into the
// ticks each C-state took since the previous sample, plus an optional inferred
// state that gets the rest of the interval; the values stream to the writers
// as soon as they are set. The counters come from the configuration files, one
// operation per C-state named <prefix>_<state>_<kind>.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/metric_plugin.h"
#include "system/top_tree.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
class MetricMetadata;
class MsgMetadata;
}  // namespace pwr

class CStateContinuous : public MetricPlugin {
public:
    ~CStateContinuous() override;

    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    int finalizeReports() override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;

    // Read access for tests.
    const std::vector<std::string>& stateNames() const { return m_stateNames; }
    const std::string& inferredStateName() const { return m_inferredStateName; }
    const pwr::Metric* metric() const { return m_metric.get(); }
    double counterScale() const { return m_counterScale; }

protected:
    // What a subclass names: its feature, metric, topology level and entity lookup.
    struct Flavour {
        const char* featureName;
        const char* description;
        const char* metricName;
        const char* entityGroup;
        pwr::top_node_type level;
        pwr::EntityHandle* (*entityOfCpu)(int cpu);
    };

    CStateContinuous(const std::string& uuid, const Flavour& flavour);

    // The collection's metric, entity states and descriptors, made afresh.
    int initEntityStates_i(const pwr::SystemMetadata& system);
    void processSample_i(const hx_driver_msg* msg);

private:
    struct EntityState {
        std::unique_ptr<pwr::DataElement> element;
        std::vector<uint64_t> previous;
        uint64_t previousTsc = 0;
        bool firstPublication = true;
    };

    int processMsgMetadata_i(const pwr::MsgMetadata& msg);
    void processMetricMetadata_i(const pwr::MetricMetadata& record);
    void createEntityStates_i(const pwr::SystemMetadata& system, std::vector<const pwr::EntityHandle*>& entities);
    void mapLogicalProcessors_i(const pwr::SystemMetadata& system, const std::vector<const pwr::EntityHandle*>& entities);
    void createStateDescriptors_i();
    void declareEntityDescriptorCombinations_i();
    void publishResidencies_i(EntityState& state, uint64_t tsc, const hx_driver_msg* msg, size_t count);

    Flavour m_flavour;
    std::unique_ptr<pwr::Metric> m_metric;
    // The state of each counter of a sample, in payload order; complete unless
    // an operation name could not be read.
    std::vector<std::string> m_stateNames;
    bool m_namesComplete = true;
    // Set once a report set-up made its descriptors from the names.
    bool m_namesUsed = false;
    std::vector<const pwr::DataDescriptor*> m_stateDescriptors;
    const pwr::DataDescriptor* m_inferredDescriptor = nullptr;
    std::string m_inferredStateName;
    double m_counterScale = 1.0;
    std::vector<EntityState> m_entityStates;
    std::vector<int> m_cpuToState;
};

class PkgCStateContinuous : public CStateContinuous {
public:
    static constexpr const char* c_uuid = "248787b7-f80e-42bc-972b-32afe67f6cdb";
    PkgCStateContinuous();
    ~PkgCStateContinuous() override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
};

class CoreCStateContinuous : public CStateContinuous {
public:
    static constexpr const char* c_uuid = "458787b7-f80e-42bc-972b-32afe67f6cdb";
    CoreCStateContinuous();
    ~CoreCStateContinuous() override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
};
