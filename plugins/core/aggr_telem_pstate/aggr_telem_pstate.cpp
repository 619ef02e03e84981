/*
 * Reports P-state readings as sampled frequencies through the shared telemetry frame. The feature
 * rows come from pStateFeatureTable() and are copied into the frame's row type, from which the
 * constructor's factory makes the instances. Decoding and reporting are inherited unchanged from
 * AggrTelemValueInstance.
 */
#include "aggr_telem_pstate/aggr_telem_pstate.h"

#include "aggr_telem/aggr_telem_feature_tables.h"
#include "data/quantity.h"

namespace {

// The P-state rows in the frame's row form, built once.
const AggrTelemFeatureTable& frameRows() {
    // Being a function-local static, the table is built at the first call, before the frame's
    // constructor receives it, and the returned reference stays valid until program exit.
    static const AggrTelemFeatureTable rows = [] {
        AggrTelemFeatureTable out;
        for (const auto& [id, r] : pStateFeatureTable()) {
            // Copied member by member in the frame row's order; a member added there needs a
            // matching entry here.
            out[id] = AggrTelemFeatureRow{r.name, r.description, r.title,        r.metricKey, r.groups,
                                          r.hidden, r.note,        r.requirements, r.device};
        }
        return out;
    }();
    return rows;
}

}  // namespace

AggrTelemFramePolicy pStateFramePolicy() {
    AggrTelemFramePolicy policy{"60d3ce2a-51ab-432b-854a-5b63879cdc4b", c_aggrTelemPStateTag, "AggrTelemPState"};
    policy.texts = AggrTelemFramePolicy::Texts::Terse;
    policy.forwardResets = false;
    policy.logInitReportsErrors = false;
    return policy;
}

// Fixes the quantity to frequency, so callers cannot choose another.
AggrTelemPStateInstance::AggrTelemPStateInstance(uint32_t pluginId, uint32_t metricId, std::string name,
                                                 std::string title, std::string note, std::string metricKey,
                                                 const std::string& device)
    : AggrTelemValueInstance(pluginId, metricId, std::move(name), std::move(title), pwr::Quantity::frequency(),
                             std::move(note), std::move(metricKey), device) {}

AggrTelemPState::AggrTelemPState()
    : AggrTelemFrame(pStateFramePolicy(), frameRows(),
                     [](uint32_t pluginId, uint32_t metricId, const AggrTelemFeatureRow& r) {
                         return std::make_unique<AggrTelemPStateInstance>(pluginId, metricId, r.name, r.title, r.note,
                                                                          r.metricKey, r.device);
                     }) {}
