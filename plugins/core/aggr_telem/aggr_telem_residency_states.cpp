/*
 * Builds the elements for a residency key's states and keeps the metric's list of entity-state
 * pairs in step with them. Once the counter states exist, completeStates adds the closing ones and
 * declares the list; prepareDeviceResetState may extend and redeclare it when an endpoint resets.
 */
#include "aggr_telem/aggr_telem_residency_states.h"

#include "data/data_descriptor.h"
#include "kit/pending_reset.h"

namespace aggr_telem {

// The returned pointer survives growth of m_owned, which moves only the unique_ptrs. Repeated
// calls for one state aren't merged: each adds another element and pair.
pwr::DataElement* ResidencyElements::make(const pwr::EntityHandle* entity, const std::string& state) {
    const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(state, ""));
    m_combinations.push_back({entity, descriptor});
    m_owned.push_back(std::make_unique<pwr::DataElement>(entity, descriptor));
    return m_owned.back().get();
}

int ResidencyElements::declareTo(pwr::Metric* metric) const {
    return metric == nullptr || metric->setEntityDescriptorCombinations(m_combinations) != 0 ? 1 : 0;
}

void addInferredState(ResidencyStates& states, const ResidencySettings& settings, uint8_t position,
                      ResidencyElements& elements) {
    if (settings.defaultState.empty() || states.inferred != nullptr || position != settings.defaultStatePosition) return;
    states.inferred = elements.make(states.entity, settings.defaultState);
    states.inferredDescriptor = states.inferred->getDescriptor();
}

int completeStates(const std::string& name, ResidencyStates& states, const ResidencySettings& settings,
                   ResidencyElements& elements, pwr::Metric* metric) {
    // Passing the setting's own position makes the position test succeed, so this adds the
    // inferred state unless it was made earlier.
    addInferredState(states, settings, settings.defaultStatePosition, elements);
    if (kit::resetsRecorded() && states.unknown == nullptr) states.unknown = elements.make(states.entity, "Unknown");
    if (elements.declareTo(metric) != 0) {
        PW_LOG_TAG(name.c_str(), pwr::PW_LOG_WARNING,
                   "WARNING: Couldn't set Entity-Descriptor combinations for Aggregator Residency Metric!\n");
        return 1;
    }
    return 0;
}

int prepareDeviceResetState(ResidencyStates& states, const ResidencySettings& settings, ResidencyElements& elements,
                            pwr::Metric* metric, LateDeclaration policy) {
    if (settings.devResetState.empty() || states.deviceResetReady) return 0;
    const auto named = states.counters.find(settings.devResetState);
    // Reusing an existing element avoids a second pair for the same state.
    if (settings.devResetState == "Unknown" && states.unknown != nullptr) {
        states.deviceReset = states.unknown;
    } else if (named != states.counters.end()) {
        states.deviceReset = named->second;
    } else {
        states.deviceReset = elements.make(states.entity, settings.devResetState);
        // Under MustSucceed this return leaves deviceResetReady false, although the new element
        // stays in the list.
        if (elements.declareTo(metric) != 0 && policy == LateDeclaration::MustSucceed) return 1;
    }
    states.deviceResetReady = true;
    return 0;
}

}  // namespace aggr_telem
