// The P-state plug-in's 17 features and the cumulative-residency plug-in's one.
#include "aggr_telem/aggr_telem_feature_tables.h"

#include "utils/plugin_requirements.h"

// Both tags stand outside the unnamed namespace, but a const at namespace scope has internal
// linkage unless it is first declared extern, so other files can use them only through such a
// declaration.
const char* const c_aggrTelemPStateTag = "aggr-telem-pstate";
const char* const c_aggrTelemResCumulativeTag = "aggr-telem-res-cumulative";

namespace {

// Assigns members by name, so it doesn't depend on their order in FeaturePStateInfo. What it
// doesn't assign, such as hidden and requirements, keeps its default and has to be set on the
// finished row.
FeaturePStateInfo row(const char* name, const char* description, const char* title, const char* key,
                      std::vector<std::string> groups, const char* device) {
    FeaturePStateInfo r;
    r.name = name;
    r.description = description;
    r.title = title;
    r.metricKey = key;
    r.groups = std::move(groups);
    r.device = device;
    return r;
}

// A function and not an initializer list, because some rows are changed after they are made. Ids 0
// to 16 are each assigned once; a second assignment to an id would replace the whole row,
// including its flag and requirements.
std::map<uint32_t, FeaturePStateInfo> buildPStateTable() {
    std::map<uint32_t, FeaturePStateInfo> t;
    t[0] = row("npu-pstate", "Neural Processing Unit (NPU) P-state statistics", "Neural Processing Unit (NPU) P-State",
               "PMT-NPU-PSTATE", {"npu"}, "NPU");
    // Ids 1, 2, 3, 10 and 13 carry "sa-pstate" next to a group of their own. Membership is written
    // in each row, so changing that group means editing all five.
    t[1] = row("memss-pstate", "Memory Subsystem (MEMSS) P-state statistics", "Memory Subsystem (MEMSS) P-State",
               "PMT-MEMSS-PSTATE", {"memss", "sa-pstate"}, "DRAM");
    t[2] = row("ipu-pstate", "Image Processing Unit (IPU) P-state statistics", "Image Processing Unit (IPU) P-State",
               "PMT-IPU-PSTATE", {"ipu", "sa-pstate"}, "IPU");
    t[3] = row("display-pstate", "Display P-state statistics", "Display P-State", "PMT-DISPLAY-PSTATE",
               {"display", "sa-pstate"}, "Display");
    t[4] = row("ngu-pstate", "Next Gen Uncore (NGU) P-state statistics", "Next Gen Uncore (NGU) P-State",
               "PMT-NGU-PSTATE", {"ngu"}, "SoC");
    t[5] = row("adm-pstate", "ADM P-state statistics", "ADM P-State", "PMT-ADM-PSTATE", {"adm"}, "SoC");
    t[6] = row("media-pstate", "Media P-state statistics", "Media P-State", "PMT-MEDIA-PSTATE", {"media"}, "Media");
    t[7] = row("soc-ccp-pstate", "SoC Converged Core Perimeter (CCP) P-state statistics",
               "SoC Converged Core Perimeter (CCP) P-State", "PMT-SOC-CCP-PSTATE", {"ccp"}, "SoC");
    // Ids 8 and 15 both describe the integrated graphics P-state. This one is hidden and grouped
    // under "pmt-metrics", while 15 is in the graphics groups; their names and metric keys differ,
    // which keeps them apart.
    t[8] = row("pmt-hw-igfx-pstate", "Integrated Graphics P-state residency",
               "Platform Telemetry Integrated Graphics P-State", "PMT-HIDDEN-HW-IGFX-PSTATE", {"pmt-metrics"}, "GPU");
    // Has to follow the assignment above, which would otherwise overwrite the flag with the
    // default.
    t[8].hidden = true;
    t[9] = row("cdie-ccp-pstate", "Compute Die (CDie) Converged Core Perimeter (CCP) P-state statistics",
               "Compute Die (CDie) Converged Core Perimeter (CCP) P-State", "PMT-CDIE-CCP-PSTATE", {"ccp", "cdie"},
               "CDie");
    t[10] = row("cdie-ring-pstate", "Compute Die (CDie) ring P-state statistics", "Compute Die (CDie) Ring P-State",
                "PMT-CDIE-RING-PSTATE", {"ring", "cdie", "sa-pstate"}, "CDie");
    // The empty list puts this feature in no group, and the same goes for id 12.
    t[11] = row("noc-pstate", "Network on Chip (NoC) P-state statistics", "Network on Chip (NoC) P-State",
                "PMT-NOC-PSTATE", {}, "SoC");
    t[12] = row("d2d-pstate", "Die-to-die (D2D) P-state statistics", "Die-to-die (D2D) P-State", "PMT-D2D-PSTATE", {},
                "SoC");
    t[13] = row("ring-pstate", "Ring P-state statistics", "Ring P-State", "PMT-RING-PSTATE", {"ring", "sa-pstate"},
                "CDie");
    t[14] = row("ccp-pstate", "Converged Core Perimeter (CCP) P-state statistics", "Converged Core Perimeter (CCP) P-State",
                "PMT-CCP-PSTATE", {"ccp"}, "CDie");
    t[15] = row("hw-igfx-pstate", "Integrated Graphics P-state residency", "Integrated Graphics P-State/Frequency",
                "PMT-HW-IGFX-PSTATE", {"igfx", "gfx"}, "IGFX");
    t[16] = row("cclk-pstate", "cClk P-state residency", "cClk P-State/Frequency", "PMT-CCLK-PSTATE", {"cclk"}, "CDie");
    // Runs after the rows are in place, since assigning a row later would drop its requirement.
    // Both ids must already exist: operator[] would silently insert a blank feature for a missing
    // one. Each row gets its own requirement object.
    for (uint32_t id : {8u, 15u}) {
        t[id].requirements.push_back(std::make_shared<pwr::IGFXPresentPluginRequirement>(false));
    }
    return t;
}

// Built once during static initialization and const from then on, so references to it stay good
// while the program runs.
const std::map<uint32_t, FeaturePStateInfo> c_pStateFeatureInfo = buildPStateTable();

// Unlike row(), this initializer matches values by position, so they must stay in the order the
// type expects.
const std::map<uint32_t, FeatureResCumulativeInfo> c_cumulativeFeatureInfo = {
    {0, FeatureResCumulativeInfo{"npu-dstate-res", "Neural Processing Unit (NPU) D0/D0ix state residency",
                                 "Neural Processing Unit (NPU) D-State Residency", "PMT-NPU-DSTATE-RES",
                                 {"npu-dstate", "npu"}, false, "", "NPU"}},
};

}  // namespace

// Both accessors return references to the maps above, so a caller that keeps one sees the same
// rows without a copy.
const std::map<uint32_t, FeaturePStateInfo>& pStateFeatureTable() { return c_pStateFeatureInfo; }
const std::map<uint32_t, FeatureResCumulativeInfo>& cumulativeResidencyFeatureTable() { return c_cumulativeFeatureInfo; }
