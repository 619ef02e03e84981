/*
 * Reports RAPL energy deltas in the unit of the machine that was measured. While a collection is
 * configured, initializeCollection reads the unit counter and stores its exponent in a metadata
 * record. When the result is processed, processMetadata takes the exponent back, and initReports
 * uses it to choose the quantity and to set each field's scale factor and divider. The metadata
 * therefore has to be processed before initReports, as a unit that arrives later doesn't change
 * dividers already set.
 */
#include "aggr_telem/aggr_telem_rapl_power.h"

#include <cmath>

#include "data/conversions.h"
#include "data/quantity.h"
#include "pmt/aggr_telem_operation.h"

using pwr::PW_LOG_WARNING;

namespace {

const char* const c_aggrTelemPkgPowerTag = "aggr-telem-pkg-power";

const AggrTelemFeatureTable c_raplPowerFeatureInfo = {
    {0, AggrTelemFeatureRow{"pkg-pwr", "Package power statistics", "Package Power", "PMT-PKG-PWR", {"power", "sys"},
                            false,
                            "Note: Die-level power is included in package power on platforms with a multi-die CPU "
                            "topology.",
                            {}, "Package"}},
    {1, AggrTelemFeatureRow{"dram-pwr", "DRAM power statistics", "DRAM Power", "PMT-DRAM-PWR", {"power", "sys"}, false,
                            "Note: Die-level power is included in DRAM power on platforms with a multi-die CPU "
                            "topology.",
                            {}, "DRAM"}},
};

// Matches a part of the key, so longer configuration keys that contain the text count too. The
// stored key "PWR-UNIT" passes the same test, which lets processMetadata find what getPowerUnit_i
// wrote.
bool isUnitKey(const std::string& key) { return key.find("PWR-UNIT") != std::string::npos; }

// What energies are without the unit: counter units x 1000, and per second for their rate.
const pwr::Quantity* unscaledEnergy() {
    const auto custom = static_cast<pwr::QuantityType>(8);
    // The rate is created first because the energy quantity is given a pointer to it.
    const pwr::Quantity* rate = pwr::Quantity::create(custom, "Power", "counts x 1000/s", nullptr, 1.0);
    return pwr::Quantity::create(custom, "Energy", "counts x 1000", rate, 1.0);
}

}  // namespace

const AggrTelemFeatureTable& raplPowerFeatureTable() { return c_raplPowerFeatureInfo; }

AggrTelemFramePolicy raplPowerFramePolicy() {
    return AggrTelemFramePolicy{"0a7b146c-4091-493c-bb30-9168c8ff13e3", c_aggrTelemPkgPowerTag, "AggrTelemRaplPower"};
}

AggrTelemRaplPowerInstance::AggrTelemRaplPowerInstance(uint32_t pluginId, uint32_t metricId, std::string name,
                                                       std::string title, std::string metricKey,
                                                       const std::string& note, const std::string& device)
    : AggrTelemPowerInstance(pluginId, metricId, std::move(name), std::move(title), std::move(metricKey), note,
                             device) {}

int AggrTelemRaplPowerInstance::initializeCollection(std::vector<pwr::InputMsg*>&,
                                                     std::vector<pwr::Metadata*>& metadata,
                                                     const MetricPlugin::KeyValues& initValues,
                                                     const pwr::SystemMetadata&, const FeatureMetadata& feature) {
    // The unique_ptr frees the record when a unit read fails and the method returns early; in that
    // case nothing is added to the metadata list.
    auto record = std::make_unique<pwr::MetricMetadata>(static_cast<int>(m_pluginId), static_cast<int>(m_metricId));
    // A configuration without a unit counter is still collected: its record
    // holds no unit, and the reports then say the values are counter units x 1000.
    for (const auto& [key, value] : initValues) {
        if (!isUnitKey(key)) continue;
        // The configured value is the name of the counter to read, not the unit itself. A unit
        // counter that is configured but unreadable fails the set-up, unlike one that isn't
        // configured at all.
        if (getPowerUnit_i(feature.platformName, value, *record) != 0) return 1;
    }
    // Ownership leaves this method with the raw pointer. The record is added even without a unit.
    metadata.push_back(record.release());
    return 0;
}

int AggrTelemRaplPowerInstance::getPowerUnit_i(const std::string& platformName, const std::string& counterName,
                                               pwr::MetricMetadata& record) {
    pwr::AggrTelemImmediate reader(platformName, counterName, "");
    uint64_t value = 0;
    if (reader.read(value) != 0) return 1;
    // Five bits give an exponent from 0 to 31. A counter value of 0xA0E03 has 0x0E in bits 12:8,
    // so the exponent is 14 and one count is 1/16384 J.
    record.addValue("PWR-UNIT", pwr::toString(pwr::extractBitRangeValue(value, 12, 8)));
    return 0;
}

// Sorts metadata by type: metric metadata brings the unit, message metadata brings the counter
// fields, and anything else, null included, goes to the base class.
int AggrTelemRaplPowerInstance::processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) {
    const char* tag = m_name.c_str();
    if (metadata != nullptr && metadata->getType() == pwr::METADATA_METRIC) {
        const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata);
        // The type tag alone isn't relied on: a record that claims to be metric metadata but has
        // another class is refused.
        if (metric == nullptr) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return 1;
        }
        // A record without a unit key is still a success and leaves m_unitKnown as it was. If
        // several keys match, the last one visited sets the unit.
        for (const auto& [key, value] : metric->getValues()) {
            if (!isUnitKey(key)) continue;
            m_powerUnit = pwr::extractNumber<unsigned int>(value, false);
            m_unitKnown = true;
        }
        return 0;
    }
    if (metadata != nullptr && metadata->getType() == pwr::METADATA_MSG) {
        if (readMessageMetadata_i(system, metadata, false) != 0) return 1;
        // A read that succeeds but leaves no counter names is treated as a failure, since there
        // would be nothing to report.
        if (m_counterNames.empty()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Missing metric metadata \n");
            return 1;
        }
        return 0;
    }
    return AggrTelemDeltaInstance::processMetadata(system, metadata);
}

int AggrTelemRaplPowerInstance::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    // Chosen before the base call so that the reports set up there use the right quantity;
    // m_quantity still holds energy from the constructor until then.
    m_quantity = m_unitKnown ? pwr::Quantity::energy() : unscaledEnergy();
    if (AggrTelemPowerInstance::initReports(stream, system) != 0) return 1;
    if (!m_unitKnown) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                   "WARNING: %s: the collection holds no energy unit (PWR-UNIT); energies are counter units x 1000\n",
                   m_name.c_str());
        m_metric->setPreMetricTextInfo(
            "Note: The energy unit was not recorded with this collection; values are counter units x 1000, not mJ.");
    }
    // 2^unit as a double, for any stored unit: beyond the double range the divider is infinite.
    const double divider = std::pow(2.0, static_cast<double>(m_powerUnit));
    // With exponent 14, a delta of 32768 counts becomes 32768 x 1000 / 16384 = 2000 mJ. Without a
    // recorded unit, m_powerUnit is still 0 and the divider is 1, which gives the counter units x
    // 1000 that the note announces.
    for (const auto& counter : m_counterFields) {
        for (const pwr::CounterField& field : counter.second) {
            // Entries are keyed by field name, so counters with a field of the same name share
            // one; the values are the same for all of them.
            m_scaleFactors[field.name] = 1000.0;
            m_dividers[field.name] = divider;
        }
    }
    return 0;
}

// Derives from the frame directly and not from AggrTelemPower, because the frame is typed on the
// instance class and the factory has to create the one with the unit handling.
AggrTelemRaplPower::AggrTelemRaplPower()
    : AggrTelemFrame(raplPowerFramePolicy(), c_raplPowerFeatureInfo,
                     [](uint32_t pluginId, uint32_t metricId, const AggrTelemFeatureRow& r) {
                         return std::make_unique<AggrTelemRaplPowerInstance>(pluginId, metricId, r.name, r.title,
                                                                             r.metricKey, r.note, r.device);
                     }) {}
