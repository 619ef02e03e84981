/*
 * Defines the temperature metrics as data and plugs them into the shared telemetry frame. A
 * constant table maps metric ids to names, keys, groups and devices, and the plug-in's constructor
 * passes it to AggrTelemFrame with a policy and a factory that makes an instance from a row.
 * Decoding and reporting of samples happen in AggrTelemValueInstance, which the instances here
 * extend with nothing but a fixed quantity.
 */
#include "aggr_telem/aggr_telem_thermals.h"

#include "data/quantity.h"

namespace {

const char* const c_aggrTelemThermalsTag = "aggr-telem-thermals";

// Leaves the note and the requirements empty. The values are given by position, so they must stay
// in the order of the row's members.
AggrTelemFeatureRow row(const char* name, const char* description, const char* title, const char* key,
                        std::vector<std::string> groups, bool hidden, const char* device) {
    return AggrTelemFeatureRow{name, description, title, key, std::move(groups), hidden, "", {}, device};
}

// The keys are the metric ids under which counter records arrive, so renumbering a row detaches it
// from its data. Gaps are allowed: asking the plug-in for id 3 ends in a "Non-existent metricID"
// error.
const AggrTelemFeatureTable c_thermalsFeatureInfo = {
    {0, row("dgfx-temp", "Discrete Graphics temperature statistics", "Discrete Graphics Temperatures", "PMT-DGFX-TEMP",
            {"dgfx", "temp"}, false, "GPU")},
    {5, row("soc-temp", "SoC domain temperature statistics", "SoC Domain Temperatures", "PMT-SOC-TEMP", {"temp"}, false,
            "SoC")},
    {6, row("pmt-core-temp", "Core temperature statistics", "Core Temperatures", "PMT-HIDDEN-CORE-TEMP", {}, true,
            "CDie")},
    {7, row("llc-temp", "Last Level Cache temperature statistics", "Last Level Cache Temperature", "PMT-LLC-TEMP",
            {"temp"}, false, "SoC")},
    {8, row("gt-temp", "Graphics temperature statistics", "Graphics Temperature", "PMT-GT-TEMP", {"gfx", "temp"}, false,
            "IGFX")},
    {9, row("vr-temp", "VR temperature statistics", "VR Temperature", "PMT-VR-TEMP", {"temp"}, false, "SoC")},
    {10, row("psys-temp", "PSYS temperature statistics", "PSYS Temperature", "PMT-PSYS-TEMP", {"temp"}, false,
             "System")},
    {11, row("cdie-core-temp", "Cdie core temperature statistics", "CDIE Core Temperature", "PMT-CDIE-CORE-TEMP",
             {"temp"}, false, "CDie")},
    {12, row("ccf-temp", "CCF temperature statistics", "CCF Temperature", "PMT-CCF-TEMP", {"temp"}, false, "CDie")},
};

}  // namespace

// Resets are not forwarded, which fits instances whose reset() does nothing but refuse with 1.
AggrTelemFramePolicy thermalsFramePolicy() {
    AggrTelemFramePolicy policy{"592a488b-420e-4afb-90db-1a094ff6ebcf", c_aggrTelemThermalsTag, "AggrTelemThermals"};
    policy.texts = AggrTelemFramePolicy::Texts::Terse;
    policy.forwardResets = false;
    policy.logInitReportsErrors = false;
    return policy;
}

const AggrTelemFeatureTable& thermalsFeatureTable() { return c_thermalsFeatureInfo; }

// Passes the quantity itself, because the base class's selector enum has no temperature entry.
AggrTelemThermalsInstance::AggrTelemThermalsInstance(uint32_t pluginId, uint32_t metricId, std::string name,
                                                     std::string title, std::string note, std::string metricKey,
                                                     const std::string& device)
    : AggrTelemValueInstance(pluginId, metricId, std::move(name), std::move(title), pwr::Quantity::temperature(),
                             std::move(note), std::move(metricKey), device) {}

// The table is a namespace-scope object, so a plug-in must not be constructed before this unit's
// static initialization has run.
AggrTelemThermals::AggrTelemThermals()
    : AggrTelemFrame(thermalsFramePolicy(), c_thermalsFeatureInfo,
                     [](uint32_t pluginId, uint32_t metricId, const AggrTelemFeatureRow& r) {
                         return std::make_unique<AggrTelemThermalsInstance>(pluginId, metricId, r.name, r.title,
                                                                            r.note, r.metricKey, r.device);
                     }) {}
