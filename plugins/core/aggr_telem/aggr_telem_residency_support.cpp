/*
 * Builds, feeds and closes the sampled-residency metric that telemetry residency instances report
 * into. An instance makes its metric from the record's settings, turns counter deltas into TSC
 * ticks while sampling, and finalizes the metric at the end of the report. Reset reasons pass a
 * range check before they enter a ResetLog, which is later asked by sample TSC. Apart from that
 * log the functions keep no state: the running total of a sample comes in as `used`, and updating
 * it is left to the caller.
 */
#include "aggr_telem/aggr_telem_residency_support.h"

#include <algorithm>
#include <cctype>

#include "aggr_telem/aggr_telem_delta_instance.h"
#include "base/log.h"
#include "data/description.h"
#include "data/quantity.h"
#include "kit/conversions.h"
#include "utils/pmt_helpers.h"

using pwr::PW_LOG_WARNING;

namespace aggr_telem {

std::unique_ptr<pwr::Metric> makeResidencyMetric(const std::string& name, const std::string& title,
                                                 const ResidencySettings& settings, const pwr::SystemMetadata& system) {
    std::string switchTag = name;
    std::transform(switchTag.begin(), switchTag.end(), switchTag.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // PMT counts anywhere in the upper-cased name: "igfx-busy" becomes PMT-IGFX-BUSY, while
    // "pmt-cpu-pkg-cstate" is left at PMT-CPU-PKG-CSTATE.
    if (switchTag.find("PMT") == std::string::npos) switchTag = "PMT-" + switchTag;
    std::unique_ptr<pwr::Metric> metric =
        makeMetric(name, title, pwr::Metric::SampledResidency, "PMT-RESIDENCY", switchTag, system, pwr::Quantity::time());
    if (metric == nullptr) return nullptr;
    metric->setDescriptorGroupInfo(
        pwr::FieldDescription(settings.stateGroup.empty() ? "State" : settings.stateGroup, ""));
    metric->setEntityGroupInfo(pwr::FieldDescription(settings.entityGroup, ""));
    return metric;
}

int finalizeResidencyMetric(const std::string& name, pwr::Metric* metric, bool validSamples) {
    if (!validSamples) reportNotEnoughSamples(name);
    // A null or empty metric is warned about yet returns 0, so a report without residency data
    // does not count as failed.
    if (metric != nullptr && !metric->isEmpty()) {
        if (metric->finalize() == 0) return 0;
        PW_LOG_TAG(name.c_str(), PW_LOG_WARNING,
                   "WARNING: PMT Residency metric plugin could not finalize the Residency Container\n");
        return 1;
    }
    PW_LOG_TAG(name.c_str(), PW_LOG_WARNING,
               "WARNING: finalizeReport() called for non-existent/empty metric container\n");
    return 0;
}

uint8_t ResetLog::recordReset(const std::string& name, const char* signature, Plugin::ResetReason reason,
                              uint64_t tsc) {
    const auto code = static_cast<unsigned>(reason);
    if (code > 4) {
        PW_LOG_TAG(name.c_str(), PW_LOG_WARNING, "WARNING: %s: Invalid reset reason %u\n", signature, code);
        return 1;
    }
    m_reset.record(reason, tsc);
    return 0;
}

uint64_t residencyTicks(const std::string& name, uint64_t delta, double calcScale, double scale, uint64_t used,
                        uint64_t interval, bool capToRest, const std::string& counter) {
    const char* tag = name.c_str();
    // Zero is also the default in ResidencySettings, so a record without CALC-SCALE lands here;
    // the delta then yields 0 ticks.
    if (calcScale == 0.0) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: CALC-SCALE is 0. Please note that this will affect resDelta. \n");
    }
    uint64_t ticks = kit::saturatingU64(static_cast<double>(delta) * calcScale * scale);
    if (ticks > interval) {
        PW_LOG_TAG(tag, PW_LOG_WARNING,
                   "WARNING: Residency of PMT Residency metric %s = %llu TSC ticks, but actual sample duration = "
                   "%llu TSC ticks.\n",
                   tag, static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(interval));
        ticks = interval;
    }
    // Expects `used` to be at most `interval`, or the unsigned subtraction would wrap. With
    // interval 1000, used 700 and ticks 400, the sum 1100 is too long and 300 is returned.
    if (capToRest && used + ticks > interval) {
        PW_LOG_TAG(tag, PW_LOG_WARNING,
                   "WARNING: %s: Adding Residency of PMT Residency metric implies sample = %llu TSC ticks, but "
                   "actual sample duration = %llu TSC ticks. Capping counter %s to sample duration.\n",
                   tag, static_cast<unsigned long long>(used + ticks), static_cast<unsigned long long>(interval),
                   counter.c_str());
        ticks = interval - used;
    }
    return ticks;
}

}  // namespace aggr_telem
