// The residency plug-in's 56 features. Rows are written as their texts; the
// groups, devices, notes, requirements and hidden marks, which the features
// share in families, are added per family below.
#include "aggr_telem/aggr_telem_feature_tables.h"

#include "utils/plugin_requirements.h"

// Kept outside the unnamed namespace below. A const pointer at namespace scope still has internal
// linkage by default, so other sources can link to it only if an extern declaration comes before
// this definition.
const char* const c_aggrTelemResTag = "aggr-telem-res";

namespace {

// The texts that belong to one feature alone. `id` is the metric id: it becomes the key of the
// built table and is what the family lists below refer to. The pointers are to string literals, so
// they stay valid for the whole run.
struct Texts {
    uint32_t id;
    const char* name;
    const char* metricKey;
    const char* title;
    const char* description;
};

// Ids are fixed numbers, not positions: 7 to 10, 29, 45, 48 and 59 to 98 have no row. An id must
// appear once, since a second row would overwrite the texts of the first. The metric key is
// normally the upper-cased name with PMT- in front, unless the name already has it. Rows 16, 23,
// 37 and 101 differ. Row 23 has to: the usual rule would turn its name into
// PMT-HW-IGFX-CSTATE-RES, which is the key of row 102.
const Texts c_rows[] = {
    {0, "pkg-pwr-limit-exceeded", "PMT-PKG-PWR-LIMIT-EXCEEDED", "Package Power Limit Exceeded",
     "Package Power Limit Exceeded Residencies"},
    {1, "psys-pwr-limit-exceeded", "PMT-PSYS-PWR-LIMIT-EXCEEDED", "Platform Power Limit Exceeded",
     "Platform Power Limit Exceeded Residencies"},
    {2, "dgfx-pkg-pwr-limit-exceeded", "PMT-DGFX-PKG-PWR-LIMIT-EXCEEDED", "Discrete Graphics Package Power Limit Exceeded",
     "Discrete Graphics Package Power Limit Exceeded Residencies"},
    {3, "dgfx-psys-pwr-limit-exceeded", "PMT-DGFX-PSYS-PWR-LIMIT-EXCEEDED",
     "Discrete Graphics Platform Power Limit Exceeded", "Discrete Graphics Platform Power limit Exceeded Residencies"},
    {4, "pmt-cpu-pkg-cstate", "PMT-CPU-PKG-CSTATE", "Platform Telemetry CPU Package C-States",
     "CPU Package C-state (PCx) residency (hardware measured)"},
    {5, "dgfx-pkg-cstate", "PMT-DGFX-PKG-CSTATE", "Discrete Graphics Package C-States",
     "Discrete Graphics Package C-state (PCx) residency"},
    {6, "dgfx-cstate", "PMT-DGFX-CSTATE", "Discrete Graphics GT C-States", "Discrete Graphics C-state GT (RCx) residency"},
    {11, "dgfx-dstate", "PMT-DGFX-DSTATE", "Discrete Graphics D-States", "Discrete Graphics D-state (Dx) residency"},
    {12, "perf-limit-rsn", "PMT-PERF-LIMIT-RSN", "Performance Limit Reasons", "Performance Limit Reasons"},
    {13, "pkg-llc-flushed", "PMT-PKG-LLC-FLUSHED", "Package Last Level Cache Flushed State",
     "Package Last Level Cache Flushed State"},
    {14, "ipu-state", "PMT-IPU-STATE", "Image Processing Unit (IPU) State", "Image Processing Unit (IPU) State"},
    {15, "llc-state", "PMT-LLC-STATE", "Last Level Cache (LLC) State", "Last Level Cache (LLC) State"},
    {16, "cpu-pkg-cstate-res", "CPU-PKG-CSTATE-RES", "Platform Telemetry CPU Package C-States Residency",
     "CPU Package C-state (PCx) residency (hardware measured)"},
    {17, "media-cstate-res", "PMT-MEDIA-CSTATE-RES", "Media C-State Residency", "Media C-state residency"},
    {18, "cdie-core-cstate-res", "PMT-CDIE-CORE-CSTATE-RES", "Compute Die (CDie) Core C-State Residency",
     "Compute Die (CDie) core C-state residency"},
    {19, "cdie-cstate-res", "PMT-CDIE-CSTATE-RES", "Compute Die (CDie) C-State Residency",
     "Compute Die (CDie) C-state residency"},
    {20, "cdie-llc-flushed-res", "PMT-CDIE-LLC-FLUSHED-RES", "Compute Die (CDie) Last Level Cache (LLC) Flushed Residency",
     "Compute Die (CDie) LLC flushed residency"},
    {21, "cdie-ring-res", "PMT-CDIE-RING-RES", "Compute Die (CDie) Ring C-State Residency",
     "Compute Die (CDie) ring C-state residency"},
    {22, "soc-core-cstate-res", "PMT-SOC-CORE-CSTATE-RES", "SoC Core C-State Residency", "SoC Core C-state residency"},
    {23, "pmt-hw-igfx-cstate-res", "PMT-HIDDEN-HW-IGFX-CSTATE-RES",
     "Platform Telemetry Integrated Graphics C-State Residency", "Integrated graphics C-state residency"},
    {24, "igfx-busy", "PMT-IGFX-BUSY", "Integrated Graphics Engine Busy Residency",
     "Residency for when graphics engine is truly busy"},
    {25, "igfx-rc0-idle", "PMT-IGFX-RC0-IDLE", "Integrated Graphics RC0 Idle Residency",
     "Residency for when graphics is in RC0 but idle"},
    {26, "igfx-rc6-entry-ovhd", "PMT-IGFX-RC6-ENTRY-OVHD", "Integrated Graphics RC6 Entry Overhead Residency",
     "Integrated graphics RC6 entry overhead residency"},
    {27, "igfx-rc6-wake-ovhd", "PMT-IGFX-RC6-WAKE-OVHD", "Integrated Graphics RC6 Wake Overhead Residency",
     "Integrated graphics RC6 wake overhead residency"},
    {28, "npu-cstate-res", "PMT-NPU-CSTATE-RES", "Neural Processing Unit (NPU) C-State Residency",
     "Neural Processing Unit (NPU) C-state residency"},
    {30, "npu-context-priority", "PMT-NPU-CONTEXT-PRIORITY", "Neural Processing Unit (NPU) Priority Context",
     "Neural Processing Unit (NPU) residency in priority context"},
    {31, "ipu-cstate-res", "PMT-IPU-CSTATE-RES", "Image Processing Unit (IPU) C-State Residency",
     "Image Processing Unit (IPU) C-state residency"},
    {32, "soc-perf-limit-rsn-res", "PMT-SOC-PERF-LIMIT-RSN-RES", "SoC Performance Limit Reasons",
     "SoC Performance Limit Reasons"},
    {33, "cdie-perf-limit-rsn-res", "PMT-CDIE-PERF-LIMIT-RSN-RES", "Compute Die (CDie) Performance Limit Reasons",
     "Compute Die (CDie) Performance Limit Reasons"},
    {34, "soc-pl-limited-res", "PMT-SOC-PL-LIMITED-RES", "SoC PL Limited Residency", "SoC PL limited residency"},
    {35, "soc-psyspl-limited-res", "PMT-SOC-PSYSPL-LIMITED-RES", "SoC PSYS PL Limited Residency",
     "SoC PSYS PL limited residency"},
    {36, "gcd-cstate-res", "PMT-GCD-CSTATE-RES", "Graphics Companion Die (GCD) C-State Residency",
     "Graphics Companion Die (GCD) C-state residency"},
    {37, "cluster-cstate-res", "CLUSTER-CSTATE-RES", "Platform Telemetry Cluster C-States Residency",
     "Cluster C-state (PCx) residency (hardware measured)"},
    {38, "pl-limited-res", "PMT-PL-LIMITED-RES", "PL Limited Residency", "PL limited residency"},
    {39, "psyspl-limited-res", "PMT-PSYSPL-LIMITED-RES", "PSYS PL Limited Residency", "PSYS PL limited residency"},
    {40, "core-cstate-res", "PMT-CORE-CSTATE-RES", "Core C-State Residency", "Core C-state residency"},
    {41, "dgfx-sgunit-dstate", "PMT-DGFX-SGUNIT-DSTATE", "Discrete Graphics SGUNIT D-States",
     "Discrete Graphics SGUNIT D-state (Dx) residency"},
    {42, "dgfx-audio-dstate", "PMT-DGFX-AUDIO-DSTATE", "Discrete Graphics AUDIO D-States",
     "Discrete Graphics AUDIO D-state (Dx) residency"},
    {43, "dgfx-pcie-dstate", "PMT-DGFX-PCIE-DSTATE", "Discrete Graphics PCIE USP Controller D-States",
     "Discrete Graphics PCIE USP controller D-state (Dx) residency"},
    {44, "dgfx-afm-cstate", "PMT-DGFX-AFM-CSTATE", "Discrete Graphics AFM C-States",
     "Discrete Graphics AFM C-state (RCx) residency"},
    {46, "dgfx-gt-perf-limit-rsn", "PMT-DGFX-GT-PERF-LIMIT-RSN", "Discrete Graphics GT Performance Limit Reasons",
     "Discrete Graphics GT Performance Limit Reasons"},
    {47, "dgfx-media-perf-limit-rsn", "PMT-DGFX-MEDIA-PERF-LIMIT-RSN",
     "Discrete Graphics Media Performance Limit Reasons", "Discrete Graphics Media Performance Limit Reasons"},
    {49, "dgfx-vram-perf-limit-rsn", "PMT-DGFX-VRAM-PERF-LIMIT-RSN", "Discrete Graphics VRAM Performance Limit Reasons",
     "Discrete Graphics VRAM Performance Limit Reasons"},
    {50, "dgfx-vram-srr", "PMT-DGFX-VRAM-SRR", "Discrete Graphics VRAM Self Refresh Residency",
     "Discrete Graphics VRAM self refresh residency"},
    {51, "dgfx-mods-res", "PMT-DGFX-MODS-RES", "Discrete Graphics Modern Standby Residency",
     "Discrete Graphics modern standby residency"},
    {52, "dgfx-pcie-link-state", "PMT-DGFX-PCIE-LINK-STATE", "Discrete Graphics PCIE Link State Residency",
     "Discrete Graphics PCIE link state residency"},
    {53, "dgfx-gt-cstate", "PMT-DGFX-GT-CSTATE", "Discrete Graphics GT C-States",
     "Discrete Graphics GT C-state (RCx) residency"},
    {54, "dgfx-media-cstate", "PMT-DGFX-MEDIA-CSTATE", "Discrete Graphics Media C-States",
     "Discrete Graphics Media C-state (RCx) residency"},
    {55, "mem-state", "PMT-MEM-STATE", "Memory Controller State", "Memory Controller Low Power State Residency"},
    {56, "partial-slp-res", "PMT-PARTIAL-SLP-RES", "IP Power Gated Residency", "IP Power Gated Residency"},
    {57, "soc-hammer-throt-res", "PMT-SOC-HAMMER-THROT-RES", "Hammer Throttle Residency", "Hammer Throttle Residency"},
    {58, "cdie-hammer-throt-res", "PMT-CDIE-HAMMER-THROT-RES", "Compute Die (CDie) Hammer Throttle Residency",
     "Compute Die (CDie) Hammer Throttle Residency"},
    {99, "osreq-pkg-cstate-blocked", "PMT-OSREQ-PKG-CSTATE-BLOCKED", "OS Requested Package C-States Blocked",
     "OS Requested Package C-states Blocked"},
    {100, "osreq-pkg-cstate-res", "PMT-OSREQ-PKG-CSTATE-RES", "OS Requested C-State", "OS Requested C-State"},
    {101, "customized-res-example", "CUSTOMIZED-RES", "Customized Residency", "Customized res example feature"},
    {102, "hw-igfx-cstate-res", "PMT-HW-IGFX-CSTATE-RES", "Platform Telemetry Integrated Graphics C-State Residency",
     "Integrated graphics C-state residency"},
};

// One value and the features that share it. How the value lands in a row depends on the array:
// devices and notes are assigned, groups are appended. The order of `ids` has no effect, because
// each id is looked up in the map by key.
struct Family {
    const char* value;
    std::vector<uint32_t> ids;
};

// Each of the 56 features is in exactly one device family, so a new row needs an entry here or its
// device stays empty. If an id were listed twice, the later family would win. Integrated graphics
// rows are split: 24 to 27 are under GPU, 23 and 102 under IGFX.
const Family c_devices[] = {
    {"Package", {0, 4, 13, 16, 99, 100}},
    {"System", {1}},
    {"GPU", {2, 3, 5, 6, 11, 24, 25, 26, 27, 36, 41, 42, 43, 44, 46, 47, 49, 50, 51, 52, 53, 54}},
    {"SoC", {12, 15, 22, 32, 34, 35, 38, 39, 56, 57, 101}},
    {"IPU", {14, 31}},
    {"Media", {17}},
    {"CDie", {18, 19, 20, 21, 33, 37, 40, 58}},
    {"IGFX", {23, 102}},
    {"NPU", {28, 30}},
    {"DRAM", {55}},
};

// A feature may be in several groups, and its list follows the order of these families: row 16
// gets cpu-cstate, cpu-hw, cpu, cpu-pkg-cstate and sys. Similar names do not imply equal members:
// hw-dgfx-cstate has 6, 44, 53 and 54, but dgfx-cstate only 53 and 54. The hidden rows 4 and 23
// are in pmt-metrics alone, so the wider groups do not bring them in. Rows 22, 37, 40 and 101 have
// no group.
const Family c_groups[] = {
    {"power", {0, 1, 2, 3, 34, 35, 38, 39}},
    {"pwr-limit-exceeded", {0, 1, 34, 35, 38, 39}},
    {"dgfx", {2, 3, 5, 6, 11, 41, 42, 43, 44, 46, 47, 49, 50, 51, 52, 53, 54}},
    {"dgfx-pwr-limit-exceeded", {2, 3}},
    {"pmt-metrics", {4, 23}},
    {"hw-dgfx-cstate", {6, 44, 53, 54}},
    {"gfx-cstate", {6, 17, 24, 25, 26, 27, 44, 53, 54}},
    {"hw-gfx-cstate", {6, 17, 24, 25, 26, 27, 44, 53, 54}},
    {"gfx-hw", {6, 11, 17, 24, 25, 26, 27, 41, 42, 43, 44, 46, 47, 49, 50, 51, 52, 53, 54, 102}},
    {"gfx", {6, 11, 17, 36, 41, 42, 43, 44, 46, 47, 49, 50, 51, 52, 53, 54, 102}},
    {"hw-dgfx-dstate", {11, 41, 42, 43}},
    {"gfx-dstate", {11, 41, 42, 43}},
    {"hw-gfx-dstate", {11, 41, 42, 43}},
    {"dgfx-cstate", {53, 54}},
    {"throt", {12, 32, 33, 57, 58}},
    {"cpu-cstate", {13, 15, 16}},
    {"ring", {13, 15, 20, 21}},
    {"cpu-hw", {15, 16}},
    {"cpu", {15, 16, 99, 100}},
    {"cpu-pkg-cstate", {16}},
    {"sys", {16, 19, 102}},
    {"media", {17}},
    {"igfx", {17, 24, 25, 26, 27, 102}},
    {"cdie", {18, 19, 20, 21, 33, 58}},
    {"ipu", {14, 31}},
    {"npu-cstate", {28}},
    {"npu", {28, 30}},
    {"memss", {55}},
    {"partial-slp-state", {56}},
    {"osreq-pkg-cstate", {99, 100}},
    {"cpu-os", {99, 100}},
};

// A row holds a single note, so an id should be in one family only; a second one would replace the
// text. Features not listed here keep an empty note.
const Family c_notes[] = {
    {"NOTE: DGFX Package C-state is G-state", {5}},
    {"Note: Ring C3 is LLC Retention. Ring C6 is LLC Flushed and Off.", {21}},
    {"NOTE: Time GT engine is truly busy (not just powered up).", {24}},
    {"NOTE: Time in RC0 after all streams indicated idle until GT requests RC6 entry.", {25}},
    {"NOTE: Time to enter RC6 after all conditions met.", {26}},
    {"NOTE: Time between end of RC6 wake sequence and GT engine starting to execute.", {27}},
    {"NOTE: Inferred state not available.  The HAS does not give a clear definition of all necessary states. We "
     "report any counters the HAS lists.",
     {40}},
};

// Works in two passes: the texts create the rows, then the families fill in the shared fields. The
// order matters because the second pass uses at(), which throws std::out_of_range for an id
// without a row. As this runs while static objects are initialized, such an exception would end
// the program at startup, so a row that is removed must also leave the family lists and the id
// lists below.
std::map<uint32_t, FeatureResInfo> buildResidencyTable() {
    std::map<uint32_t, FeatureResInfo> table;
    for (const Texts& t : c_rows) {
        // operator[] creates the row on first use. Fields not set in this function keep the
        // defaults of FeatureResInfo.
        FeatureResInfo& row = table[t.id];
        row.name = t.name;
        row.description = t.description;
        row.title = t.title;
        row.metricKey = t.metricKey;
    }
    for (const Family& f : c_devices) {
        for (uint32_t id : f.ids) table.at(id).device = f.value;
    }
    // Appending is what lets a feature collect several groups; an id repeated within one family
    // would put the same name in its list twice.
    for (const Family& f : c_groups) {
        for (uint32_t id : f.ids) table.at(id).groups.push_back(f.value);
    }
    for (const Family& f : c_notes) {
        for (uint32_t id : f.ids) table.at(id).note = f.value;
    }
    // The hidden rows each have a visible counterpart on the same subject: 16 for the package
    // C-states of 4, and 102 for the integrated graphics C-states of 23, whose title and
    // description it repeats.
    for (uint32_t id : {4u, 23u}) table.at(id).hidden = true;
    // The requirement is made inside the loop, so each of the six integrated graphics rows owns a
    // separate object and none shares state with another row through the pointer.
    for (uint32_t id : {23u, 24u, 25u, 26u, 27u, 102u}) {
        table.at(id).requirements.push_back(std::make_shared<pwr::IGFXPresentPluginRequirement>(false));
    }
    // The one feature that asks for a different kind of sample instance; the other rows keep the
    // default kind.
    table.at(101).instanceKind = FeatureResInfo::RES_INSTANCE_CUSTOM_SAMPLE;
    return table;
}

// Built once, during static initialization. The family arrays hold vectors and are themselves set
// up at that time, in order of definition, so they must stay above this line. Code in another
// source that reads the table from its own static initializer could run before it is filled.
const std::map<uint32_t, FeatureResInfo> c_featureResInfo = buildResidencyTable();

}  // namespace

// Hands out the one shared table by const reference, without a copy. References to its rows stay
// valid until static objects are destroyed at exit.
const std::map<uint32_t, FeatureResInfo>& residencyFeatureTable() { return c_featureResInfo; }
