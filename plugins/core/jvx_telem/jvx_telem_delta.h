// Growth of the free-running counters of a data-centre GPU's telemetry
// endpoints: energy of the card, tiles, memory, GT and virtual functions, and
// memory traffic and cross-tile hops. Each feature's instance turns every pair
// of consecutive samples into per-counter deltas, scaled as the counter's
// description says, on one sampled-delta metric keyed by the endpoint's device
// or tile and the counter's descriptor. Energy deltas wrap with the counter's
// width; a traffic counter that steps backwards reports 0 and is counted as a
// wrap, announced once per process. Engine resets and device resets of an
// endpoint re-baseline the counters concerned.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "aggr_telem/aggr_telem_counter_support.h"
#include "aggr_telem/aggr_telem_frame.h"
#include "aggr_telem/aggr_telem_left_out.h"
#include "jvx_telem/jvx_telem_common.h"
#include "kit/pending_reset.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/metric_plugin.h"
#include "utils/pmt_helpers.h"

class JvxTelemDeltaInstance {
public:
    enum Kind : uint8_t { EnergyCounter = 0, TrafficCounter = 1 };

    JvxTelemDeltaInstance(uint32_t pluginId, uint32_t metricId, std::string name, std::string title, std::string key,
                          Kind kind, std::string device);
    virtual ~JvxTelemDeltaInstance();
    JvxTelemDeltaInstance(const JvxTelemDeltaInstance&) = delete;
    JvxTelemDeltaInstance& operator=(const JvxTelemDeltaInstance&) = delete;

    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const MetricPlugin::KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature);
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata);
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg);
    int finalizeReports();
    // 0 when the reset is taken, 1 for a reason of 5 or more.
    uint8_t reset(Plugin::ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system);
    uint8_t pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata& system);

    // Each message metadata declares the counters afresh: nothing of an earlier read is kept.
    void beginResultRead() {}

    const std::string& name() const { return m_name; }
    Kind kind() const { return m_kind; }
    const pwr::Metric* metric() const { return m_metric.get(); }
    uint32_t wrapCount() const { return m_wrapCount; }

    // Re-arms the once-per-process wrap notice, so that a test can see it again.
    static void rearmWrapNotice();

protected:
    virtual int outputMetricData_i(std::unique_ptr<pwr::DataElement>& element, double value, uint64_t duration,
                                   uint64_t tsc);

private:
    using ElementMap = std::unordered_map<std::string, std::unique_ptr<pwr::DataElement>>;

    int initDescriptors_i(uint32_t guid, uint16_t endpointId, uint16_t pciAddress);
    uint64_t computeDelta_i(uint64_t current, uint64_t previous, uint64_t width);
    void resetCollectionState_i();
    void clearCounters_i();
    // Makes the element of every counter that will report at `tsc`; 0, or 1 when one cannot be made.
    int prepareElements_i(uint64_t tsc);
    // Hands every reporting counter's delta to the metric; 0, or 1 at the first refused value.
    int outputDeltas_i(const hx_driver_msg* msg);
    // The counters from `first` on did not report at `tsc`: their next delta runs from there.
    void restartFrom_i(size_t first, uint64_t tsc);
    void updateBaseline_i(const hx_driver_msg* msg, bool hadBaseline);
    void announceWraps_i() const;

    kit::PendingReset m_engineReset;
    aggr_telem::EndpointResets m_deviceResets;
    std::unique_ptr<pwr::Metric> m_metric;
    jvx::Topology m_topology{""};
    std::unordered_map<std::string, ElementMap> m_elements;
    // Endpoints whose GUID names no GPU device or tile.
    aggr_telem::LeftOutEndpoints m_leftOut{"values"};
    std::vector<pwr::Metric::EntityDescCombo> m_entityDescCombos;
    std::vector<std::string> m_counterNames;
    jvx::CounterMap m_counters;
    std::vector<uint64_t> m_prevValues;
    std::vector<bool> m_valid;
    std::vector<uint64_t> m_restartTsc;
    uint64_t m_intervalStartTsc = 0;
    bool m_haveBaseline = false;
    bool m_producedData = false;
    uint32_t m_wrapCount = 0;
    pwr::EndpointList m_endpoints;
    uint32_t m_pluginId;
    uint32_t m_metricId;
    std::string m_name;
    std::string m_title;
    std::string m_key;
    Kind m_kind;
    std::string m_device;
};

// One feature of the device delta plug-in.
struct JvxDeltaFeatureInfo {
    std::string name;
    std::string description;
    std::string title;
    std::string key;
    std::vector<std::string> groups;
    JvxTelemDeltaInstance::Kind kind;
    std::string device;
};

// The plug-in's features by metric id, built when the library loads.
const std::map<uint32_t, JvxDeltaFeatureInfo>& jvxDeltaFeatureTable();

class JvxTelemDelta : public AggrTelemFrame<JvxTelemDeltaInstance> {
public:
    JvxTelemDelta();
};

// How the plug-in answers for its instances.
AggrTelemFramePolicy jvxDeltaFramePolicy();
