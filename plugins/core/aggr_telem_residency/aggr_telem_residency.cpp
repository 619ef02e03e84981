/*
 * Supplies the shared telemetry frame with what sets its two residency plug-ins apart: a policy, a
 * feature table and a factory for instances. Each source table is converted once into the frame's
 * common row type under unchanged ids, so an id found in the converted rows also finds its entry
 * in the source table. The factories take texts and device from the converted row, and the
 * per-sample one goes back to the source table for the instance kind.
 */
#include "aggr_telem_residency/aggr_telem_residency.h"

#include "aggr_telem/aggr_telem_feature_tables.h"

namespace {

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid and later calls do no copying.
const AggrTelemFeatureTable& residencyRows() {
    static const AggrTelemFeatureTable rows = [] {
        AggrTelemFeatureTable out;
        for (const auto& [id, r] : residencyFeatureTable()) {
            // The initializers are positional and must follow the field order of
            // AggrTelemFeatureRow.
            out[id] = AggrTelemFeatureRow{r.name,   r.description, r.title,        r.metricKey, r.groups,
                                          r.hidden, r.note,        r.requirements, r.device};
        }
        return out;
    }();
    return rows;
}

const AggrTelemFeatureTable& cumulativeRows() {
    static const AggrTelemFeatureTable rows = [] {
        AggrTelemFeatureTable out;
        for (const auto& [id, r] : cumulativeResidencyFeatureTable()) {
            // The empty braces hold the place of the requirements, so that the device still lands
            // in the last field.
            out[id] = AggrTelemFeatureRow{r.name, r.description, r.title, r.metricKey, r.groups,
                                          r.hidden, r.note,      {},      r.device};
        }
        return out;
    }();
    return rows;
}

}  // namespace

// Fields not assigned here keep the defaults of AggrTelemFramePolicy, so a changed default also
// changes this plug-in.
AggrTelemFramePolicy cumulativeResidencyFramePolicy() {
    AggrTelemFramePolicy policy{"15d8bdc3-6980-4602-abb8-5414d4f38162", c_aggrTelemResCumulativeTag,
                                "AggrTelemResCumulative"};
    policy.texts = AggrTelemFramePolicy::Texts::Terse;
    policy.forwardResets = false;
    policy.forwardDeviceResets = false;
    policy.logInitReportsErrors = false;
    return policy;
}

AggrTelemFramePolicy residencyFramePolicy() {
    AggrTelemFramePolicy policy{"b50e775d-36c2-476b-a7df-08779cca7890", c_aggrTelemResTag, "AggrTelemResidency"};
    policy.refusal = AggrTelemFramePolicy::Refusal::OnNonzero;
    policy.initReports = AggrTelemFramePolicy::Fold::Zero;
    policy.resets = AggrTelemFramePolicy::Fold::Nonzero;
    policy.deviceResets = AggrTelemFramePolicy::Fold::Zero;
    policy.logMetadataWithoutRow = false;
    return policy;
}

// The lambda spells out its return type because its branches yield two different pointer types and
// nullptr, from which none could be deduced.
AggrTelemResidency::AggrTelemResidency()
    : AggrTelemFrame(residencyFramePolicy(), residencyRows(),
                     [](uint32_t pluginId, uint32_t metricId, const AggrTelemFeatureRow& r)
                         -> std::unique_ptr<AggrTelemResInstance> {
                         // The common row does not carry the instance kind, hence the second
                         // lookup by id; at() throws for an id the table lacks.
                         switch (residencyFeatureTable().at(metricId).instanceKind) {
                             case FeatureResInfo::RES_INSTANCE:
                                 return std::make_unique<AggrTelemResInstance>(pluginId, metricId, r.name, r.title,
                                                                               r.note, r.device);
                             case FeatureResInfo::RES_INSTANCE_CUSTOM_SAMPLE:
                                 return std::make_unique<AggrTelemResInstanceCustomSample>(pluginId, metricId, r.name,
                                                                                           r.title, r.note, r.device);
                             // A row of another kind yields a null pointer instead of an instance.
                             default:
                                 return nullptr;
                         }
                     }) {}

AggrTelemResCumulative::AggrTelemResCumulative()
    : AggrTelemFrame(cumulativeResidencyFramePolicy(), cumulativeRows(),
                     [](uint32_t pluginId, uint32_t metricId, const AggrTelemFeatureRow& r) {
                         return std::make_unique<AggrTelemResCumulativeInstance>(pluginId, metricId, r.name, r.title,
                                                                                 r.note, r.device);
                     }) {}
