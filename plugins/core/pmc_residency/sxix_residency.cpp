/*
 * Turns samples of substate counters into residency points, one value per named counter and
 * sample. initReports builds the metric, one entity per counter name and the tick scale; process
 * then decodes a sample, takes each counter's difference from the baseline, scales it to TSC
 * ticks, caps it and stores it. The baseline and the scale are members shared with the base class,
 * so reports have to be set up before the first sample.
 */
#include "pmc_residency/sxix_residency.h"

#include "data/data_descriptor.h"
#include "data/description.h"
#include "entity/entity_handle.h"

const char* const c_sxixResTag = "sxix-res";

const std::map<uint32_t, FeaturePMCResidencyInfo> c_sxixResFeatureInfo = {
    {0,
     {"pcd-sxix-subs-res", "Platform Controller Die Sxix.y state residency", "Platform Controller Die Sxix Substates",
      "PMT-PCD-SXIX-SUBS-RES", {"chipset-all", "sxix-subs-res"}, false, "", "", MEASUREMENT_RESIDENCY, false,
      false}},
};

SxixResidencyInstance::SxixResidencyInstance(uint32_t pluginId, uint32_t metricId, const std::string& name,
                                             const std::string& title, const std::string& metricKey,
                                             const std::string& note)
    : PMCResidencyInstance(pluginId, metricId, name, title, metricKey, note, MEASUREMENT_RESIDENCY, false) {}

int SxixResidencyInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    openReports_i();
    // A repeated setup would otherwise append to the old handles, and process, which indexes them
    // by counter position, would pick stale ones.
    m_entityHandles.clear();
    if (!createMetric_i(m_metric, m_title, "PMC-RESIDENCY", system)) {
        return 1;
    }
    // While no sample element exists, process answers a sample with 1.
    if (!m_counterNames.empty()) {
        pwr::EntityHandle* systemEntity = pwr::EntityHandle::getSystemHandle();
        m_valueDescriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(m_measurementColumnHeader, ""));
        m_sampleElement = std::make_unique<pwr::DataElement>(systemEntity, nullptr);
        std::vector<pwr::Metric::EntityDescCombo> combinations;
        for (const auto& [index, counterName] : m_counterNames) {
            pwr::EntityHandle* entity = counterEntity_i(index, counterName);
            m_entityHandles.push_back(entity);
            combinations.push_back({entity, m_valueDescriptor});
        }
        m_metric->setEntityDescriptorCombinations(combinations);
    }
    setScaleFromClock_i(m_scale, system);
    return 0;
}

int SxixResidencyInstance::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) {
        return 0;
    }
    if (msg->payloadLength == 0 || !m_metric || !m_sampleElement) {
        return 1;
    }
    std::vector<uint64_t> values;
    if (!decodeCounters_i(msg, values)) {
        return 1;
    }
    // A sample taken as the baseline yields no point; it only gives later counters something to be
    // subtracted from.
    if (takeAsBaseline_i(msg->tsc, values, false, values.empty())) {
        return 0;
    }
    const uint64_t elapsed = msg->tsc - m_previousTsc;
    // Only while m_firstSample is set is the elapsed time handed over explicitly; other samples
    // pass 0.
    const uint64_t duration = m_firstSample ? elapsed : 0;
    for (size_t i = 0; i < values.size(); ++i) {
        // With one count per tick, a 64-bit counter going from 0xFFFFFFFFFFFFFFF0 to 0x10 gives 32
        // ticks, while 2000 counts within 1000 elapsed ticks are cut to 1000.
        const uint64_t v = capToElapsed_i(scaledTicks_i(delta_i(i, values), m_scale), elapsed);
        if (setSample_i(m_entityHandles[i], m_valueDescriptor, v, msg->tsc, duration,
                        "WARNING: PMC Residency metric plugin couldn't set data at TSC %llu!\n") != 0) {
            return 1;
        }
    }
    // The baseline moves only after the loop, since each delta_i call still needs the previous
    // values.
    advanceBaseline_i(msg->tsc, values);
    return 0;
}

SXIXResidency::SXIXResidency() : PMCResidencyFamily(c_uuid, c_sxixResFeatureInfo, c_sxixResTag, "SXIXResidency") {}

std::unique_ptr<PMCResidencyInstance> SXIXResidency::makeInstance_i(uint32_t id,
                                                                    const FeaturePMCResidencyInfo& info) const {
    return std::make_unique<SxixResidencyInstance>(static_cast<uint32_t>(getId()), id, info.name, info.title,
                                                   info.metricKey, info.note);
}
