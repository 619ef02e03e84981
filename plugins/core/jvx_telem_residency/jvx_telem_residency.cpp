/*
 * Supplies the shared telemetry frame with what it needs to offer C-state residency features: a
 * table of rows, a policy, and a factory that builds a JvxTelemResidencyInstance from a row. The
 * feature map is converted once into the frame's row type, and the constructor hands all three to
 * the base class. Measuring is left to the instances.
 */
#include "jvx_telem_residency/jvx_telem_residency.h"

#include <memory>

const char* const c_jvxTelemResTag = "jvx-telem-res";

namespace {

// Both group lists are copied into the feature map at start-up. Objects of one source file are
// initialised in the order of their definitions, so the lists must stay above the map.
const std::vector<std::string> c_pkgGroups = {"dgfx", "dgfx-pkg-cstate"};
const std::vector<std::string> c_gtGroups = {"dgfx-cstate", "hw-dgfx-cstate", "gfx-cstate", "hw-gfx-cstate",
                                             "gfx-hw",      "dgfx",           "gfx"};

}  // namespace

const std::map<uint32_t, JvxResFeatureInfo> c_jvxResFeatureInfo = {
    {0,
     {"dgfx-vf0-pkg-cstate", "Discrete Graphics Virtual Function 0 Package C-state (PCx) residency (hardware measured)",
      "Discrete Graphics Virtual Function 0 Package C-States", "PMT-DGFX-VF0-PKG-CSTATE", c_pkgGroups, "GPU"}},
    {1,
     {"dgfx-vf1-pkg-cstate", "Discrete Graphics Virtual Function 1 Package C-state (PCx) residency (hardware measured)",
      "Discrete Graphics Virtual Function 1 Package C-States", "PMT-DGFX-VF1-PKG-CSTATE", c_pkgGroups, "GPU"}},
    {2,
     {"dgfx-vf0-cstate", "Discrete Graphics Virtual Function 0 GT C-state (RCx) residency",
      "Discrete Graphics Virtual Function 0 GT C-States", "PMT-DGFX-VF0-CSTATE", c_gtGroups, "GPU"}},
    {3,
     {"dgfx-vf1-cstate", "Discrete Graphics Virtual Function 1 GT C-state (RCx) residency",
      "Discrete Graphics Virtual Function 1 GT C-States", "PMT-DGFX-VF1-CSTATE", c_gtGroups, "GPU"}},
};

namespace {

// Built on the first call and kept until the program ends, so the reference stays valid for its
// users.
const AggrTelemFeatureTable& frameRows() {
    static const AggrTelemFeatureTable rows = [] {
        AggrTelemFeatureTable out;
        for (const auto& [id, r] : c_jvxResFeatureInfo) {
            out[id] = AggrTelemFeatureRow{r.name, r.description, r.title, r.key, r.groups, false, "", {}, r.device};
        }
        return out;
    }();
    return rows;
}

}  // namespace

AggrTelemFramePolicy jvxResidencyFramePolicy() {
    AggrTelemFramePolicy policy{"230e9e08-99e2-4257-a728-749a90f26d76", c_jvxTelemResTag, "JvxTelemResidency"};
    policy.refusal = AggrTelemFramePolicy::Refusal::Kept;
    // The instance's initReports and pmtDevReset return 0 on every path, while its finalizeReports
    // and reset pass on a helper's result.
    policy.initReports = AggrTelemFramePolicy::Fold::Zero;
    policy.finalizeReports = AggrTelemFramePolicy::Fold::Nonzero;
    policy.resets = AggrTelemFramePolicy::Fold::Nonzero;
    policy.deviceResets = AggrTelemFramePolicy::Fold::Zero;
    policy.logMetadataWithoutRow = false;
    return policy;
}

JvxTelemResidency::JvxTelemResidency()
    : AggrTelemFrame(jvxResidencyFramePolicy(), frameRows(),
                     [](uint32_t pluginId, uint32_t metricId, const AggrTelemFeatureRow& r) {
                         // The key and groups of a row are not passed on to the instance.
                         return std::make_unique<JvxTelemResidencyInstance>(pluginId, metricId, r.name, r.title,
                                                                            r.device);
                     }) {}
