/*
 * Lists the features that count state entrances and limit events, and gives the frame that table,
 * a policy and a factory for the instances. The row helper fills the columns that every feature
 * has; notes, requirements and the hidden flag are set on single entries afterwards. The instance
 * class adds only its quantity to the delta base and, unlike the bandwidth instance, does not
 * override how a delta is computed.
 */
#include "aggr_telem/aggr_telem_count.h"

#include "data/quantity.h"

namespace {

const char* const c_aggrTelemCountTag = "aggr-telem-count";

// The first four parameters share one type, so swapped arguments still compile. The description
// comes before the title here, whereas the rows of the bandwidth table put the title first.
AggrTelemFeatureRow row(const char* name, const char* description, const char* title, const char* key,
                        std::vector<std::string> groups, const char* device) {
    AggrTelemFeatureRow r;
    r.name = name;
    r.description = description;
    r.title = title;
    r.metricKey = key;
    r.groups = std::move(groups);
    r.device = device;
    return r;
}

// Each assignment replaces the whole entry, so a note, requirement or hidden flag has to follow
// the row() call for its id; set earlier, it would be lost. Keys are written out by hand, and each
// one is "PMT-" plus the name in capitals, a pattern that a new row should keep.
AggrTelemFeatureTable buildCountTable() {
    AggrTelemFeatureTable t;
    t[0] = row("cdie-cstate-cnt", "Compute Die (CDie) C-state entrance count",
               "Compute Die (CDie) C-State Entrance Count", "PMT-CDIE-CSTATE-CNT", {"cdie"}, "CDie");
    t[1] = row("cdie-llc-flushed-cnt", "Compute Die (CDie) Last Level Cache (LLC) flushed entrance count",
               "Compute Die (CDie) Last Level Cache (LLC) Flushed Entrance Count", "PMT-CDIE-LLC-FLUSHED-CNT",
               {"cdie", "ring"}, "CDie");
    t[2] = row("cdie-core-cstate-cnt", "Compute Die (CDie) core C-state entrance count",
               "Compute Die (CDie) Core C-State Entrance Count", "PMT-CDIE-CORE-CSTATE-CNT", {"cdie"}, "CDie");
    t[3] = row("cdie-ring-cnt", "Compute Die (CDie) ring state entrance count", "Compute Die (CDie) Ring Entrance Count",
               "PMT-CDIE-RING-CNT", {"cdie", "ring"}, "CDie");
    t[3].note = "Note: Ring C3 is LLC Retention. Ring C6 is LLC Flushed and Off.";
    t[4] = row("cpu-pkg-cstate-cnt", "CPU Package C-state (PCx) entrance count", "CPU Package C-State Entrance Count",
               "PMT-CPU-PKG-CSTATE-CNT", {"cpu", "cpu-cstate", "cpu-pkg-cstate"}, "Package");
    t[5] = row("pkg-llc-flushed-cnt", "Package Last Level Cache (LLC) flushed entrance count",
               "Package Last Level Cache (LLC) Flushed Entrance Count", "PMT-PKG-LLC-FLUSHED-CNT",
               {"cpu-cstate", "ring"}, "Package");
    t[6] = row("soc-core-cstate-cnt", "SoC Core C-state entrance count", "SoC Core C-State Entrance Count",
               "PMT-SOC-CORE-CSTATE-CNT", {"soc-cstate"}, "SoC");
    t[7] = row("hw-igfx-cstate-cnt", "Integrated Graphics C-state entrance count",
               "Integrated Graphics C-State Entrance Count", "PMT-HW-IGFX-CSTATE-CNT",
               {"gfx", "igfx", "gfx-cstate", "gfx-hw", "hw-gfx-cstate"}, "IGFX");
    // Requirements belong to single rows: this one and the next are the only two that add any
    // here. They are held by shared pointer, so a copied row refers to the same requirement
    // object.
    t[7].requirements.push_back(std::make_shared<pwr::IGFXPresentPluginRequirement>(false));
    t[8] = row("media-cstate-cnt", "Media C-state entrance count", "Media C-State Entrance Count",
               "PMT-MEDIA-CSTATE-CNT", {"media", "gfx", "igfx", "gfx-cstate", "gfx-hw", "hw-gfx-cstate"}, "Media");
    t[8].requirements.push_back(std::make_shared<pwr::MetricEnabledRequirement>());
    t[9] = row("npu-cstate-cnt", "Neural Processing Unit (NPU) C-state entrance count",
               "Neural Processing Unit (NPU) C-State Entrance Count", "PMT-NPU-CSTATE-CNT", {"npu"}, "NPU");
    t[10] = row("npu-dstate-cnt", "Neural Processing Unit (NPU) D0/D0ix state entrance count",
                "Neural Processing Unit (NPU) D-State Entrance Count", "PMT-NPU-DSTATE-CNT", {"npu-dstate", "npu"},
                "NPU");
    t[11] = row("ipu-cstate-cnt", "Image Processing Unit (IPU) C-state entrance count",
                "Image Processing Unit (IPU) C-State Entrance Count", "PMT-IPU-CSTATE-CNT", {"ipu"}, "IPU");
    t[12] = row("soc-perf-limit-rsn-cnt", "SoC Performance Limit Reasons Transition Count",
                "SoC Performance Limit Reasons Transition Count", "PMT-SOC-PERF-LIMIT-RSN-CNT", {"throt"}, "SoC");
    t[13] = row("cdie-perf-limit-rsn-cnt", "Compute Die (CDie) Performance Limit Reasons Transition Count",
                "Compute Die (CDie) Performance Limit Reasons Transition Count", "PMT-CDIE-PERF-LIMIT-RSN-CNT",
                {"throt", "cdie"}, "CDie");
    t[14] = row("soc-pl-limited-cnt", "SoC PL limited count", "SoC PL Limited Count", "PMT-SOC-PL-LIMITED-CNT",
                {"power", "pwr-limit-exceeded"}, "SoC");
    t[15] = row("soc-psyspl-limited-cnt", "SoC PSYS PL limited count", "SoC PSYS PL Limited Count",
                "PMT-SOC-PSYSPL-LIMITED-CNT", {"power", "pwr-limit-exceeded"}, "SoC");
    // This feature is in no group yet is not hidden; row 18 is the reverse, in a group but hidden.
    t[16] = row("cluster-cstate-cnt", "Cluster C-state (PCx) entrance count",
                "Platform Telemetry Cluster C-States Entrance Count", "PMT-CLUSTER-CSTATE-CNT", {}, "CDie");
    t[17] = row("partial-slp-cnt", "IP Power Gated entrance count", "IP Power Gated Entrance Count",
                "PMT-PARTIAL-SLP-CNT", {"partial-slp-state"}, "SoC");
    t[18] = row("tcss-state-cnt", "Type-C Subsystem State Entry Count", "Type-C Subsystem State Entry Count",
                "PMT-TCSS-STATE-CNT", {"tcss"}, "SoC");
    t[18].hidden = true;
    return t;
}

// Filled during static initialization, so other files' static initializers must not rely on
// countFeatureTable() being ready.
const AggrTelemFeatureTable c_countFeatureInfo = buildCountTable();

}  // namespace

const AggrTelemFeatureTable& countFeatureTable() { return c_countFeatureInfo; }

AggrTelemFramePolicy countFramePolicy() {
    // Only these three values are given; the remaining policy fields keep their defaults, unlike
    // in bandwidthFramePolicy.
    return AggrTelemFramePolicy{"4da74448-3133-4d0f-aa5c-f011d733c53b", c_aggrTelemCountTag, "AggrTelemCount"};
}

// The note goes straight to the base, while the bandwidth instance holds its note back and places
// it itself. The quantity is created in the initializer list because the base constructor takes it
// as an argument.
AggrTelemCountInstance::AggrTelemCountInstance(uint32_t pluginId, uint32_t metricId, std::string name,
                                               std::string title, std::string metricKey, const std::string& note,
                                               const std::string& device)
    : AggrTelemDeltaInstance(pluginId, metricId, name, title, metricKey, note,
                             pwr::Quantity::create(static_cast<pwr::QuantityType>(8), "Occurrence", "Count", nullptr, 1.0),
                             device) {}

// The factory captures nothing, so these instances hold no pointer back to the plug-in. Name,
// title and key become strings of the instance's own through the by-value parameters.
AggrTelemCount::AggrTelemCount()
    : AggrTelemFrame(countFramePolicy(), c_countFeatureInfo,
                     [](uint32_t pluginId, uint32_t metricId, const AggrTelemFeatureRow& r) {
                         return std::make_unique<AggrTelemCountInstance>(pluginId, metricId, r.name, r.title,
                                                                         r.metricKey, r.note, r.device);
                     }) {}
