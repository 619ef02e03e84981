/*
 * Describes the bandwidth features in one table and hands it to the shared frame with a policy and
 * a factory that makes an instance from a row. An instance turns two readings into a byte count,
 * counts the backward steps it meets and publishes the scaled result. At finalizeReports an
 * instance that met such steps may give the wrap notice, whose number it fetches from the plug-in
 * through a callback that sums over the instances. A file-wide flag, shared by all plug-in
 * objects, keeps that notice to one per process.
 */
#include "aggr_telem/aggr_telem_bw.h"

#include <cstdio>

#include "data/description.h"
#include "data/quantity.h"
#include "kit/conversions.h"
#include "utils/text_utils.h"
#include "writer/text_message.h"

namespace {

const char* const c_aggrTelemBWTag = "aggr-telem-bw";

// The wrap notice reaches the log and the writers at most once per process.
bool s_wrapNoticeGiven = false;

// Holds just the columns written out by hand for each feature; the metric key, the hidden flag and
// the two notes are added by buildBandwidthTable.
struct BWRow {
    uint32_t id;
    const char* name;
    const char* title;
    const char* description;
    std::vector<std::string> groups;
    const char* device;
};

// The ids are the table's keys and need not be contiguous: 8 and 9 are not used here. A new row
// needs an id of its own, because a repeated one would silently overwrite the earlier row's
// columns in the loop below.
AggrTelemFeatureTable buildBandwidthTable() {
    const std::vector<BWRow> rows = {
        {0, "ddr-comp-bw", "DDR Component Bandwidth", "DDR memory bandwidth by component statistics", {}, "DRAM"},
        {1, "display-bw", "Display Bandwidth", "Display bandwidth statistics", {"bw-all", "display"}, "Display"},
        {2, "ipu-bw", "Image Processing Unit Bandwidth", "Image Processing Unit bandwidth statistics", {"bw-all", "ipu"},
         "IPU"},
        {3, "pcie-bw", "PCIe Bandwidth", "PCIe bandwidth statistics", {"bw-all", "pcie"}, "SoC"},
        {4, "typec-bw", "TypeC Subsystem Bandwidth", "TypeC Subsystem bandwidth statistics", {"bw-all", "typec"}, "SoC"},
        {5, "io-bw", "IO Bandwidth", "IO bandwidth statistics", {"bw-all", "io"}, "SoC"},
        {6, "llc-bw", "Last Level Cache Bandwidth", "Last Level Cache bandwidth statistics", {"bw-all", "ring"}, "SoC"},
        {7, "dgfx-bw", "Discrete Graphics Bandwidth", "Discrete Graphics memory bandwidth statistics", {"dgfx"}, "GPU"},
        {10, "noc-media-bw", "Media to Network on Chip (NoC) Bandwidth",
         "Media to Network on Chip (NoC) bandwidth statistics", {"bw-all", "media"}, "Media"},
        {11, "noc-display-bw", "Display to Network on Chip (NoC) Bandwidth",
         "Display to Network on Chip (NoC) bandwidth statistics", {"bw-all", "display"}, "Display"},
        {12, "npu-bw", "Neural Processing Unit (NPU) to Memory Bandwidth",
         "Neural Processing Unit (NPU) to memory bandwidth statistics", {"bw-all", "npu"}, "NPU"},
        {13, "noc-gcd-bw", "Graphics Companion Die (GCD) to Network on Chip (NoC) Bandwidth",
         "Graphics Companion Die (GCD) to Network on Chip (NoC) bandwidth statistics", {"bw-all", "gfx"}, "GPU"},
        {14, "noc-ioc-bw", "I/O Cache (IOC) to Network on Chip (NoC) Bandwidth",
         "I/O Cache (IOC) to Network on Chip (NoC) bandwidth statistics", {"bw-all"}, "SoC"},
        {15, "noc-npu-bw", "Neural Processing Unit (NPU) to Network on Chip (NoC) Bandwidth",
         "Neural Processing Unit (NPU) to Network on Chip (NoC) bandwidth statistics", {"bw-all", "npu"}, "NPU"},
        {16, "noc-ipu-bw", "Image Processing Unit (IPU) to Network on Chip (NoC) Bandwidth",
         "Image Processing Unit (IPU) to Network on Chip (NoC) bandwidth statistics", {"bw-all", "ipu"}, "IPU"},
        {17, "noc-hac-bw", "Home Agent Complex (HAC) to Network on Chip (NoC) Bandwidth",
         "Home Agent Complex (HAC) to Network on Chip (NoC) bandwidth statistics", {"bw-all"}, "SoC"},
        {18, "noc-adm-bw", "ADM to Network on Chip (NoC) Bandwidth", "ADM to Network on Chip (NoC) bandwidth statistics",
         {"bw-all", "adm"}, "SoC"},
        {19, "noc-cce-bw", "CCE to Network on Chip (NoC) Bandwidth", "CCE to Network on Chip (NoC) bandwidth statistics",
         {"bw-all"}, "SoC"},
        {20, "noc-idi2cmi-bw", "IDI2CMI to Network on Chip (NoC) Bandwidth",
         "IDI2CMI to Network on Chip (NoC) bandwidth statistics", {"bw-all"}, "SoC"},
        {21, "display-vc1-bw", "Display VC1 Bandwidth", "Display VC1 (non-coherent read) bandwidth statistics",
         {"bw-all", "display"}, "Display"},
        {22, "cdie-ccp-llc-bw", "Compute Die (CDie) Converged Core Perimeter (CCP) to Last Level Cache (LLC) Bandwidth",
         "Compute Die (CDie) Converged Core Perimeter (CCP) to Last Level Cache (LLC) bandwidth statistics",
         {"bw-all", "cdie", "ring"}, "CDie"},
        {23, "ddr-virtual-bw", "Virtual Bandwidth", "Virtual bandwidth statistics based on bulkcr sample", {"bw-all"},
         "DRAM"},
        {24, "ip0-bw", "IP0 Bandwidth", "IP0 to I/O bandwidth statistics", {"bw-all"}, "SoC"},
        {25, "ip1-bw", "IP1 Bandwidth", "IP1 to I/O bandwidth statistics", {"bw-all"}, "SoC"},
        {26, "ip2-bw", "IP2 Bandwidth", "IP2 to I/O bandwidth statistics", {"bw-all"}, "SoC"},
        {27, "ip3-bw", "IP3 Bandwidth", "IP3 to I/O bandwidth statistics", {"bw-all"}, "SoC"},
        {28, "noc-gt-bw", "Network on Chip GT Bandwidth", "Network on Chip GT I/O bandwidth statistics", {"bw-all"},
         "IGFX"},
        {29, "noc-d2d-bw", "Network on Chip Die to Die Bandwidth", "Network on Chip Die to Die I/O bandwidth statistics",
         {"bw-all"}, "SoC"},
        {30, "idi-bw", "Cluster1 Cores Bandwidth", "Cluster1 cores bandwidth statistics", {"bw-all"}, "CDie"},
        {31, "dovrel-bw", "System Cache Bandwidth", "System cache bandwidth statistics", {"bw-all"}, "SoC"},
        {32, "hbo-bw", "Home Agent Box (HBO) Bandwidth", "Home Agent Box (HBO) bandwidth statistics", {"bw-all"}, "SoC"},
        {33, "ortiv-bw", "Cluster0 Cores Bandwidth", "Cluster0 cores bandwidth statistics", {"bw-all"}, "CDie"},
        {34, "noc-io-bw", "Network on Chip IO Bandwidth", "Network on Chip IO bandwidth statistics", {"bw-all"}, "SoC"},
        {35, "noc-ms-bw", "Network on Chip Memory Switch Bandwidth",
         "Network on Chip Memory Switch bandwidth statistics", {"bw-all"}, "SoC"},
        {36, "noc-cdie-bw", "Compute Die (CDie) Bandwidth", "Compute Die (CDie) bandwidth statistics", {"bw-all"},
         "CDie"},
    };
    AggrTelemFeatureTable table;
    for (const BWRow& r : rows) {
        AggrTelemFeatureRow& row = table[r.id];
        row.name = r.name;
        row.description = r.description;
        row.title = r.title;
        // The key follows from the name, so renaming a feature changes its key too: "ddr-comp-bw"
        // gives "PMT-DDR-COMP-BW".
        row.metricKey = "PMT-" + pwr::getUpperCaseString(r.name);
        row.groups = r.groups;
        // Hides ddr-comp-bw (0) and ip0-bw to ip3-bw (24 to 27). The neighbours 23 and 28 stay
        // visible, so a change of ids must be carried over to this test.
        row.hidden = r.id == 0 || (r.id >= 24 && r.id <= 27);
        row.device = r.device;
    }
    // BWRow has no note column, so notes are attached by id once the rows exist. The numbers must
    // stay in step with npu-bw (12) and noc-npu-bw (15), or the text lands on another feature.
    table[12].note = "Note: Bandwidth reflects DMA traffic generated during inferences.";
    table[15].note = "Note: Bandwidth reflects all traffic generated by NPU.";
    return table;
}

// Built during static initialization and constant afterwards. Static initializers in other source
// files must not read it through bandwidthFeatureTable(), since their order relative to this one
// is not fixed.
const AggrTelemFeatureTable c_featureInfo = buildBandwidthTable();

}  // namespace

AggrTelemFramePolicy bandwidthFramePolicy() {
    AggrTelemFramePolicy policy{"4d7068bc-91c9-40f2-8640-595064221aa9", c_aggrTelemBWTag, "AggrTelemBW"};
    // This and the next setting go beyond the three values given in the braces; countFramePolicy
    // leaves both at their defaults.
    policy.texts = AggrTelemFramePolicy::Texts::Detailed;
    policy.metricEnabledRequirement = true;
    return policy;
}

const AggrTelemFeatureTable& bandwidthFeatureTable() { return c_featureInfo; }

// The base gets an empty note, and the real one is kept in m_bwNote until initReports puts it on
// the metric as pre-metric text.
AggrTelemBWInstance::AggrTelemBWInstance(uint32_t pluginId, uint32_t metricId, std::string name, std::string title,
                                         std::string metricKey, std::string note, const std::string& device,
                                         std::function<uint64_t()> noticedWraps)
    : AggrTelemDeltaInstance(pluginId, metricId, name, title, metricKey, "", pwr::Quantity::data(), device),
      m_bwNote(std::move(note)),
      m_noticedWraps(std::move(noticedWraps)) {}

// The field's width is ignored because a lower reading may be a reset as well as a wrap, and the
// two cannot be told apart here. Readings of 1000 then 1600 give 600; 1000 then 400 give 0 and
// raise m_wrapCount by one. Adding the span of the field, as aggr_telem::wrappedDelta does, would
// report a huge false transfer after a reset.
uint64_t AggrTelemBWInstance::computeDelta_i(uint64_t current, uint64_t previous, uint64_t) {
    if (current >= previous) return current - previous;
    ++m_wrapCount;
    return 0;
}

// The value is set while the arguments are evaluated, and its status travels to publishDelta,
// which then decides whether the metric gets the element. Mind the order: this method takes
// duration before tsc, publishDelta takes tsc before duration, and both are uint64_t, so the
// compiler would not notice a swap.
int AggrTelemBWInstance::outputMetricData(std::unique_ptr<pwr::DataElement>& element, double value, uint64_t duration,
                                          uint64_t tsc) {
    // Scaled byte counts are never negative; anything below 0 (or not a number) counts as 0.
    return aggr_telem::publishDelta(m_name, *m_metric, *element, element->setValue(kit::saturatingU64(value)), tsc,
                                    duration);
}

// The base runs first because the texts below go onto m_metric. Without a metric there is nothing
// to label, and the method still returns 0.
int AggrTelemBWInstance::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    AggrTelemDeltaInstance::initReports(stream, system);
    if (m_metric == nullptr) return 0;
    if (!m_bwNote.empty()) m_metric->setPreMetricTextInfo(m_bwNote);
    // An empty entity group falls back to the heading "Device".
    m_metric->setEntityGroupInfo(pwr::FieldDescription(m_entityGroup.empty() ? "Device" : m_entityGroup, ""));
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("Event", ""));
    return 0;
}

int AggrTelemBWInstance::finalizeReports() {
    // The instance's own count decides whether it speaks, but the number printed is the plug-in's
    // total. With counts of 0, 2 and 3, finalized in that order, the first instance stays silent,
    // the second reports 5 and the third finds the flag set.
    if (m_wrapCount != 0 && !s_wrapNoticeGiven) {
        // Set before the text goes out, so a writer failure caught below does not make the next
        // instance repeat the notice.
        s_wrapNoticeGiven = true;
        // The fixed text takes 90 characters and a 64-bit count at most 20 digits, so the line and
        // its terminator fit.
        char text[160];
        std::snprintf(text, sizeof(text),
                      "Info: Memory bandwidth counters (from PMT) appear to have reset or wrapped around %llu times.\n",
                      static_cast<unsigned long long>(m_noticedWraps()));
        // Below debug level 1 the line's one chance passes unprinted.
        if (pwr::logEnabled(pwr::PW_LOG_ERROR)) {
            pwr::logText(pwr::logTarget(pwr::PW_LOG_ERROR), pwr::PW_LOG_ERROR, text);
        }
        try {
            pwr::HeaderTextMessage header;
            header.setMessage(text);
        } catch (const char*) {
            // No writers to tell: the log line is all there is.
        }
    }
    return AggrTelemDeltaInstance::finalizeReports();
}

AggrTelemBW::AggrTelemBW()
    : AggrTelemFrame(bandwidthFramePolicy(), c_featureInfo,
                     [this](uint32_t pluginId, uint32_t metricId, const AggrTelemFeatureRow& r) {
                         // Each instance keeps a callback holding this plug-in's address, so the
                         // plug-in must stay in place and alive until its instances are finalized.
                         // The callback is stored here and first called from finalizeReports, when
                         // all instances' counts can be summed.
                         return std::make_unique<AggrTelemBWInstance>(pluginId, metricId, r.name, r.title, r.metricKey,
                                                                      r.note, r.device, [this] { return wrapCount(); });
                     }) {}

// Clears the flag only. The instances keep their counts, so one that met backward steps earlier
// gives the notice again at its next finalizeReports.
void AggrTelemBW::rearmWrapNotice() {
    s_wrapNoticeGiven = false;
}

uint64_t AggrTelemBW::wrapCount() const {
    // The sum is 64 bits wide although each instance counts in 32, so adding up many instances
    // does not overflow.
    uint64_t wraps = 0;
    for (const auto& entry : instances()) wraps += entry.second->wrapCount();
    return wraps;
}
