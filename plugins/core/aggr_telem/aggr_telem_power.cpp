/*
 * Supplies the energy plug-in with its feature rows, its policy and its instance type. The frame
 * is given the table and a factory that turns one row into one instance. That instance leaves the
 * counter work to AggrTelemDeltaInstance, hands it the energy quantity, and renames the report
 * columns once the base has set the reports up.
 */
#include "aggr_telem/aggr_telem_power.h"

#include "data/description.h"
#include "data/quantity.h"

namespace {

const char* const c_aggrTelemPowerTag = "aggr-telem-power";
const char* const c_npuNote = "Note: NPU energy is an approximation with expected accuracy 70-75% of actual energy.";

// Leaves the requirements empty for each row built here, so a feature that needs one can't use
// this helper as it stands. The group list is taken by value and moved into the row.
AggrTelemFeatureRow row(const char* name, const char* description, const char* title, const char* key,
                        std::vector<std::string> groups, bool hidden, const char* note, const char* device) {
    return AggrTelemFeatureRow{name, description, title, key, std::move(groups), hidden, note, {}, device};
}

// The keys are metric ids and have gaps (nothing between 1 and 7), so rows are found by id and not
// by position. Rows 0 and 10 are the hidden ones, and both are in the "pmt-metrics" group.
const AggrTelemFeatureTable c_powerFeatureInfo = {
    {0, row("pmt-pwr", "SoC power statistics", "Platform Telemetry Power", "PMT-PWR", {"pmt-metrics"}, true, "", "SoC")},
    {1, row("dgfx-pwr", "Discrete Graphics power statistics", "Discrete Graphics Power", "PMT-DGFX-PWR",
            {"dgfx", "power"}, false, "", "GPU")},
    {7, row("soc-pwr", "SoC power statistics", "SoC Power", "PMT-SOC-PWR", {"power"}, false, c_npuNote, "SoC")},
    {8, row("cdie-pwr", "Compute Die (CDie) power statistics", "Compute Die (CDie) Power", "PMT-CDIE-PWR",
            {"power", "cdie"}, false, "", "CDie")},
    {9, row("psys-pwr", "Psys power statistics", "PSYS Power", "PMT-PSYS-PWR", {"power"}, false, "", "System")},
    {10, row("pmt-pkg-pwr", "Vexiq Platform Telemetry package power statistics",
             "Vexiq Platform Telemetry Package Power", "PMT-HIDDEN-PKG-PWR", {"pmt-metrics"}, true, "", "Package")},
    {11, row("vccia-pwr", "VCCIA power statistics", "VCCIA Power", "PMT-VCCIA-PWR", {"power"}, false, "", "CDie")},
    {12, row("vccgt-pwr", "Power statistics of the Integrated Graphics rail", "VCCGT Power", "PMT-VCCGT-PWR",
             {"power", "vr-pwr", "gfx", " igfx-pwr "}, false, "", "IGFX")},
    {13, row("npu-pwr", "Neural Processing Unit (NPU) power statistics", "Neural Processing Unit (NPU) Power",
             "PMT-NPU-PWR", {"power", "npu"}, false, c_npuNote, "NPU")},
    {14, row("vccsa-pwr", "VCCSA power statistics", "VCCSA Power", "PMT-VCCSA-PWR", {"power", "vr-pwr"}, false, "",
             "SoC")},
    {15, row("vnnaon-pwr", "VNNAON power statistics", "VNNAON Power", "PMT-VNNAON-PWR", {"power", "vr-pwr"}, false,
             "", "SoC")},
    {16, row("soc-vccia-pwr", "SoC VCCIA power statistics", "SoC VCCIA Power", "PMT-SOC-VCCIA-PWR",
             {"power", "vr-pwr"}, false, "", "SoC")},
    {17, row("cdie-vccia-pwr", "Compute Die (CDie) VCCIA power statistics", "Compute Die (CDie) VCCIA Power",
             "PMT-CDIE-VCCIA-PWR", {"power", "vr-pwr"}, false, "", "CDie")},
};

}  // namespace

// Hands out the same map the plug-in is built from, by reference, so both see one set of rows.
const AggrTelemFeatureTable& powerFeatureTable() { return c_powerFeatureInfo; }

AggrTelemFramePolicy powerFramePolicy() {
    return AggrTelemFramePolicy{"30bd6d6a-7159-463a-9ffc-585028f802b5", c_aggrTelemPowerTag, "AggrTelemPower"};
}

// Energy is only the starting quantity: AggrTelemRaplPowerInstance replaces m_quantity in its own
// initReports when the collection holds no unit.
AggrTelemPowerInstance::AggrTelemPowerInstance(uint32_t pluginId, uint32_t metricId, std::string name,
                                               std::string title, std::string metricKey, const std::string& note,
                                               const std::string& device)
    : AggrTelemDeltaInstance(pluginId, metricId, name, title, metricKey, note, pwr::Quantity::energy(), device) {}

// The base call comes first because the column names are set on the metric, and its result is
// returned unchanged whether or not the columns were renamed.
int AggrTelemPowerInstance::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    const int result = AggrTelemDeltaInstance::initReports(stream, system);
    // A null metric is passed over here without turning the base's result into an error.
    if (m_metric != nullptr) {
        // With m_entityGroup "SoC" the entity column is headed "SoC"; with an empty one it is
        // headed "Device".
        m_metric->setEntityGroupInfo(pwr::FieldDescription(m_entityGroup.empty() ? "Device" : m_entityGroup, ""));
        m_metric->setDescriptorGroupInfo(pwr::FieldDescription("Component", ""));
    }
    return result;
}

AggrTelemPower::AggrTelemPower()
    : AggrTelemFrame(powerFramePolicy(), c_powerFeatureInfo,
                     [](uint32_t pluginId, uint32_t metricId, const AggrTelemFeatureRow& r) {
                         // Only these row members reach the instance; the description, groups,
                         // hidden flag and requirements stay in the table.
                         return std::make_unique<AggrTelemPowerInstance>(pluginId, metricId, r.name, r.title,
                                                                         r.metricKey, r.note, r.device);
                     }) {}
