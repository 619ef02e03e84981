// The states a per-sample residency instance of the telemetry family reports
// for one entity key, and how they are made: one element a counter's state, the
// inferred state that takes the rest of an interval, the "Unknown" state of a
// collection that recorded resets and the state an endpoint reset's interval
// goes to. The instances differ in how a refused declaration of a late
// device-reset state is taken and in how a value is handed to the metric; both
// come in as parameters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aggr_telem/aggr_telem_residency_support.h"
#include "base/log.h"
#include "messages/data_element.h"
#include "messages/metric.h"

namespace aggr_telem {

struct ResidencyStates {
    const pwr::EntityHandle* entity = nullptr;
    std::map<std::string, pwr::DataElement*> counters;  // by state name
    const pwr::DataDescriptor* inferredDescriptor = nullptr;
    pwr::DataElement* inferred = nullptr;
    pwr::DataElement* unknown = nullptr;
    pwr::DataElement* deviceReset = nullptr;
    bool deviceResetReady = false;
};

// Makes and owns the elements of a feature's states and lists each entity-state pair
// for the metric. The metric keeps pointers to the elements it was handed, so an
// owner outlives the metric it declares to.
class ResidencyElements {
public:
    pwr::DataElement* make(const pwr::EntityHandle* entity, const std::string& state);
    const std::vector<pwr::Metric::EntityDescCombo>& combinations() const { return m_combinations; }
    // Declares every pair made so far: 0, or 1 without a metric or when it refuses them.
    int declareTo(pwr::Metric* metric) const;

private:
    std::vector<std::unique_ptr<pwr::DataElement>> m_owned;
    std::vector<pwr::Metric::EntityDescCombo> m_combinations;
};

// Makes the inferred state of `states` when none is made yet and `position` is where the
// feature's default state stands.
void addInferredState(ResidencyStates& states, const ResidencySettings& settings, uint8_t position,
                      ResidencyElements& elements);

// Ends the making of a key's states: the inferred state if it stands last, the "Unknown"
// state when resets were recorded, and every pair declared to `metric`; 1, with the
// warning logged under `name`, when that declaration fails.
int completeStates(const std::string& name, ResidencyStates& states, const ResidencySettings& settings,
                   ResidencyElements& elements, pwr::Metric* metric);

// How an instance takes a refused declaration of a device-reset state made late.
enum class LateDeclaration { MustSucceed, MayFail };

// Picks, once, the state an endpoint reset's interval goes to: "Unknown" when that is the
// setting and the key has it, a counter's state of that name, or else a new state declared
// to `metric`. 1 only when that declaration fails and `policy` is MustSucceed; the pick is
// then tried again at the next reset.
int prepareDeviceResetState(ResidencyStates& states, const ResidencySettings& settings, ResidencyElements& elements,
                            pwr::Metric* metric, LateDeclaration policy);

// Sets `element` to `value` and hands it on with `publish()` (0 when taken); 1, with
// `valueText` or `dataText` logged under `name`, when either step fails.
template <typename Publish>
int emitResidency(const std::string& name, pwr::DataElement& element, uint64_t value, Publish&& publish,
                  const std::string& valueText, const std::string& dataText) {
    if (element.setValue(value) != 0) {
        PW_LOG_TAG(name.c_str(), pwr::PW_LOG_WARNING, "%s", valueText.c_str());
        return 1;
    }
    if (publish() != 0) {
        PW_LOG_TAG(name.c_str(), pwr::PW_LOG_WARNING, "%s", dataText.c_str());
        return 1;
    }
    return 0;
}

}  // namespace aggr_telem
