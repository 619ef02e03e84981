/*
 * Samples debug and wake registers behind the SSRAM base and reports, per configured bit, whether
 * a component was in its state. On the collection side, initializeCollection locates the
 * registers, queues their reads and stores the bit layout as metadata. On the result side,
 * processMetadata rebuilds the instances from that metadata, initReports creates a blocking and a
 * wakeup metric, process decodes the records and finalizeReports closes the metrics. The metric id
 * ties the two sides together, and metadata has to be processed before initReports, which derives
 * its entities from it.
 */
#include "pch_slps0_dbg/pch_slps0_dbg.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "data/conversions.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "kit/metric_factory.h"
#include "kit/text.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "pch_active/chipset_plugin_support.h"
#include "pch_slps0_dbg/ever_observed_accumulator.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/metadata_metric_id.h"
#include "utils/chipset_helpers.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

const char* const c_pchSlpS0DbgTag = "pch-slps0-dbg";

// The map key is the metric id that metadata and driver records carry, and the name is what
// initializeCollection looks up, so both have to stay unique. Rows 1 to 3 also list pch-slps0-dbg
// among their groups.
const std::map<uint32_t, FeaturePchSlpS0DbgInfo> c_featurePchSlpS0DbgInfo = {
    {0,
     {"pch-slps0-dbg", "Sample power state of all the components that may prevent entry to SLPS0", "PCH SLP_S0 Debug",
      "PCH-SLPS0-DBG", {"chipset-all"}, false, ""}},
    {1,
     {"soc-pch-slps0-dbg", "Sample power state of all the components that may prevent entry to SLPS0 for SoC",
      "SoC PCH SLP_S0 Debug", "SOC-PCH-SLPS0-DBG", {"chipset-all", "pch-slps0-dbg"}, false, ""}},
    {2,
     {"ioe-pch-slps0-dbg", "Sample power state of all the components that may prevent entry to SLPS0 for IOE",
      "IOE PCH SLP_S0 Debug", "IOE-PCH-SLPS0-DBG", {"chipset-all", "pch-slps0-dbg"}, false, ""}},
    {3,
     {"ext-pch-slps0-dbg",
      "Sample power state of all the components that may prevent entry to SLPS0 for external PCH (PCH-S)",
      "External PCH (PCH-S) SLP_S0 Debug", "EXT-PCH-SLPS0-DBG", {"chipset-all", "pch-slps0-dbg"}, false, ""}},
};

namespace {

// The position in this list selects the bit table. Indexes 0 to 2 feed the blocking metric and 3
// and 4 the wakeup metric, so reordering or inserting a name would move registers to the wrong
// report.
const char* const c_registers[PCHSlpS0DbgInstance::c_tables] = {"DBG0", "DBG1", "DBG2", "WAKE1", "WAKE2"};

}  // namespace

PCHSlpS0DbgInstance::PCHSlpS0DbgInstance(uint32_t pluginId, uint32_t metricId, const std::string& name,
                                         const std::string& title, const std::string& metricKey,
                                         const std::string& device)
    : m_pluginId(pluginId), m_metricId(metricId), m_name(name), m_title(title), m_metricKey(metricKey), m_device(device) {}

PCHSlpS0DbgInstance::~PCHSlpS0DbgInstance() = default;

// Sorts the configuration pairs first and touches the registers afterwards, because the pairs may
// come in any order. Returns 0 without queueing a read when no base is configured, and 1 when the
// base, its version or a pointer cannot be obtained.
int PCHSlpS0DbgInstance::initializeCollection(std::vector<pwr::InputMsg*>& messages,
                                              std::vector<pwr::Metadata*>& metadata,
                                              const MetricPlugin::KeyValues& pairs) {
    const char* tag = m_name.c_str();
    uint64_t base = 0;
    // Clears the low four bits by default, which hold flags in a PCI base address register:
    // 0xFE000004 becomes 0xFE000000.
    uint64_t mask = 0xFFFFFFFFFFFFFFF0ull;
    std::string location;
    // Pointer-chain steps by key, followed in key order (plain text order: a key
    // ending in 10 comes before one ending in 2).
    std::map<std::string, uint64_t> chain;
    std::map<std::string, uint64_t> groups;
    std::vector<pwr::KeyValuePair> enableSettings;
    auto record = std::make_unique<pwr::MetricMetadata>(static_cast<int>(m_pluginId), static_cast<int>(m_metricId));
    for (const auto& [key, value] : pairs) {
        // Keys are matched by substring and the first matching branch wins. Discovery and a
        // _SSRAMBASE key both set base, so the later pair decides.
        if (kit::contains(key, "DISCOVER-SSRAM-WITH-BDF")) {
            location = pwr::discoverSSRAMBar(&base, kit::split(value, ","));
            if (location.empty()) {
                PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unable to locate SSRAM Base Address\n");
                return 1;
            }
        } else if (kit::contains(key, "_SSRAMBASE")) {
            base = pwr::extractNumber<uint64_t>(value, false);
        } else if (kit::contains(key, "SSRAMBAR-MASK")) {
            mask = pwr::extractNumber<uint64_t>(value, false);
        } else if (kit::contains(key, "SSRAMOFFSET")) {
            chain[key] = pwr::extractNumber<uint64_t>(value, false);
        } else if (kit::contains(key, ":OFFSET")) {
            // The text before the first colon names the register group: X_DBG0:OFFSET gives the
            // group X_DBG0, whose read is later named X_DBG0_MMIO.
            const std::vector<std::string> pieces = kit::split(key, ":");
            if (!pieces.empty()) {
                groups[pieces.front()] = pwr::extractNumber<uint64_t>(value, false);
            }
        } else if (kit::contains(key, "MSE-BME-ENABLE")) {
            // Kept for later, since enabling access needs the device location, which another pair
            // may still supply.
            enableSettings.emplace_back(key, value);
        } else {
            // What is left describes the bits and travels with the results to
            // processMetricMetadata_i.
            record->addValue(key, value);
        }
    }
    // Ownership goes to the list here, ahead of the register accesses, so the record is present
    // even when one of the later steps returns 1.
    metadata.push_back(record.release());
    if (base == 0) {
        return 0;
    }
    base &= mask;
    // Remembers where messages added from here on begin, so the failure paths below can name
    // exactly those to performRestoreMessages.
    const size_t restoreMark = messages.size();
    if (!enableSettings.empty() && !pwr::enableSSRAMRead(messages, enableSettings, static_cast<int>(m_pluginId),
                                                         static_cast<int>(m_metricId), location)) {
        return 1;
    }
    if (!chipset::ssramHasVersion(m_name, base)) {
        pwr::performRestoreMessages(messages, restoreMark);
        return 1;
    }
    // Each step reads a 64-bit pointer and continues from it without its low four bits: base
    // 0xFE000000 with offset 0x100 holding 0xFB000003 continues at 0xFB000000. A pointer of 0
    // counts as a failure.
    for (const auto& [key, offset] : chain) {
        uint64_t next = 0;
        if (!chipset::readMmio64(base + offset, next) || next == 0) {
            pwr::performRestoreMessages(messages, restoreMark);
            return 1;
        }
        base = next & ~uint64_t{0xF};
    }
    auto message = std::make_unique<pwr::InputMsg>(m_name, static_cast<int32_t>(m_pluginId),
                                                   static_cast<int32_t>(m_metricId), 0);
    message->addReadTrigger("BEGIN");
    message->addReadTrigger("END");
    message->addReadTrigger("POLL");
    // The map puts the reads in name order. That order is not assumed later, because the result
    // side takes the positions from the metadata.
    for (const auto& [group, offset] : groups) {
        auto op = std::make_unique<MMIOOperation>(base + offset);
        // sampleRegister_i indexes the payload in steps of four bytes, so this size cannot change
        // alone.
        op->setSize(4);
        op->setName(group + "_MMIO");
        message->addOperation(op.release());
    }
    messages.push_back(message.release());
    return 0;
}

int PCHSlpS0DbgInstance::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    return chipset::dispatchMetadata(
        m_name, *metadata, [this](const pwr::MsgMetadata& message) { return processMsgMetadata_i(message); },
        [this](const pwr::MetricMetadata& metric) { return processMetricMetadata_i(metric); }, 0);
}

// Learns where each register sits in the payload from the operation names. X_DBG0_MMIO as the
// second operation records DBG0 at position 1.
int PCHSlpS0DbgInstance::processMsgMetadata_i(const pwr::MsgMetadata& metadata) {
    uint32_t index = 0;
    for (const auto& operation : metadata.getOperations()) {
        const std::vector<std::string> pieces = kit::split(operation->getName(), "_");
        if (pieces.size() >= 2) {
            m_registerPositions[pieces[1]] = index;
        }
        // Counts operations with unexpected names too, otherwise the registers after them would be
        // read from the wrong slot.
        ++index;
    }
    return 0;
}

// Turns keys such as X_WAKE1_LAN-PHY with the value 5 into bit 5 of component "LAN PHY" in the
// WAKE1 table. A key with fewer than three parts ends the run with 1, and the entries stored
// before it remain.
int PCHSlpS0DbgInstance::processMetricMetadata_i(const pwr::MetricMetadata& metadata) {
    for (const auto& [key, value] : metadata.getValues()) {
        const std::vector<std::string> pieces = kit::split(key, "_");
        if (pieces.size() < 3) {
            return 1;
        }
        // A position above 31 counts modulo 32 when the register is decoded.
        const uint32_t bit = pwr::extractNumber<uint32_t>(value, false);
        std::string ip = pieces[2];
        std::replace(ip.begin(), ip.end(), '-', ' ');
        for (size_t table = 0; table < c_tables; ++table) {
            // A substring match without a break, so a key part that contains several register
            // names fills several tables.
            if (kit::contains(pieces[1], c_registers[table])) {
                m_bitTables[table][ip].bitPosition = bit;
            }
        }
    }
    return 0;
}

int PCHSlpS0DbgInstance::initReports(const pwr::SystemMetadata& system) {
    // Makes a repeated call harmless; existing metrics keep their data.
    if (m_blockingMetric || m_wakeMetric) {
        return 0;
    }
    const pwr::Quantity* quantity =
        pwr::Quantity::create(static_cast<pwr::QuantityType>(8), "Ever Observed(Yes/No)", "Count", nullptr, 1.0);
    const auto refused = [this](const char* reason) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: PCH SlpS0 Dbg metric plugin couldn't create metrics: %s\n",
                   reason);
    };
    m_blockingMetric = kit::makeMetric(m_title + " (Blocking Reasons)", pwr::Metric::SampledValue, "SAMPLED-SLPS0-DBG",
                                       m_metricKey, system, quantity, refused);
    // Attempted just when the first metric exists, so that a single refusal is not logged twice.
    m_wakeMetric = m_blockingMetric == nullptr
                       ? nullptr
                       : kit::makeMetric(m_title + " (Wakeup Reasons)", pwr::Metric::SampledValue, "SAMPLED-SLPS0-WAKE",
                                         m_metricKey, system, quantity, refused);
    // Both metrics are kept or neither, which lets the code below use them without further checks.
    if (m_wakeMetric == nullptr) {
        m_blockingMetric.reset();
        return 1;
    }
    // The index equals the value of the register bit, so sampleRegister_i can pick the state
    // directly. EverObservedAccumulator compares against the text "In State", so the two have to
    // match.
    m_stateDescriptors[0] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Not In State", ""));
    m_stateDescriptors[1] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("In State", ""));
    const std::vector<const pwr::DataDescriptor*> states = {m_stateDescriptors[0], m_stateDescriptors[1]};
    for (pwr::Metric* metric : {m_blockingMetric.get(), m_wakeMetric.get()}) {
        metric->setFiniteSetValues(states);
        metric->setEntityGroupInfo(pwr::FieldDescription("IP State", ""));
    }
    pwr::EntityHandle* systemEntity = pwr::EntityHandle::getSystemHandle();
    for (size_t table = 0; table < c_tables; ++table) {
        auto& entities = table < 3 ? m_blockingEntities : m_wakeEntities;
        for (const auto& [ip, counter] : m_bitTables[table]) {
            // Entities are keyed by component name, so a component listed in DBG0 and DBG1 shares
            // one row in the blocking report.
            entities[ip] = pwr::EntityHandle::create(ip, systemEntity);
        }
    }
    if (m_blockingMetric->addAccumulator(std::make_shared<EverObservedAccumulator>()) != 0 ||
        m_wakeMetric->addAccumulator(std::make_shared<EverObservedAccumulator>()) != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                   "WARNING: PCH Slps0 metric plugin couldn't add Ever observed accumulator!\n");
        return 1;
    }
    // This one element is reused for the samples of both metrics. Its entity is replaced before
    // each value, so starting with null when no blocking bits are configured is fine.
    const pwr::EntityHandle* first = m_blockingEntities.empty() ? nullptr : m_blockingEntities.begin()->second;
    m_element = std::make_unique<pwr::DataElement>(first, nullptr);
    return 0;
}

// Decodes one register of a record into a sample per configured bit, all at the record's time
// stamp.
int PCHSlpS0DbgInstance::sampleRegister_i(const hx_driver_msg* record, const std::string& registerName, size_t table,
                                          bool wake) {
    const auto position = m_registerPositions.find(registerName);
    // A register that was not collected, or that lies beyond the payload, is skipped without an
    // error. A payload of 12 bytes holds positions 0 to 2, so position 3 is skipped.
    if (position == m_registerPositions.end() || position->second >= record->payloadLength / 4u) {
        return 0;
    }
    uint32_t value = 0;
    // Copied rather than cast, so the payload needs no particular alignment.
    std::memcpy(&value, record->payload() + 4u * position->second, sizeof(value));
    pwr::Metric* metric = wake ? m_wakeMetric.get() : m_blockingMetric.get();
    const auto& entities = wake ? m_wakeEntities : m_blockingEntities;
    for (const auto& [ip, counter] : m_bitTables[table]) {
        // The modulo keeps the shift below 32, where it is defined; position 35 therefore reads
        // bit 3.
        const int bit = static_cast<int>((value >> (counter.bitPosition % 32)) & 1u);
        const auto entity = entities.find(ip);
        m_element->setEntity(entity == entities.end() ? nullptr : entity->second);
        if (m_element->setValue(*m_stateDescriptors[bit]) != 0) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                       wake ? "WARNING: PCH SlpS0 Dbg metric plugin couldn't set value for Data Element at TSC  %llu!\n"
                            : "WARNING: PCH SlpS0 Dbg metric plugin couldn't set value for Data Element at TSC %llu!\n",
                       static_cast<unsigned long long>(record->tsc));
            return 1;
        }
        if (metric->setData(record->tsc, *m_element, 0) != 0) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                       "WARNING: PCH SlpS0 Dbg metric plugin couldn't set data at TSC %llu for %s container!\n",
                       static_cast<unsigned long long>(record->tsc), wake ? "Wake" : "Dbg");
            return 1;
        }
    }
    return 0;
}

// Records that arrive before initReports has created the element are ignored with 0. Once it
// exists, the first register that fails ends the record.
int PCHSlpS0DbgInstance::process(const hx_driver_msg* record) {
    if (record == nullptr || !m_element) {
        return 0;
    }
    for (size_t table = 0; table < c_tables; ++table) {
        if (sampleRegister_i(record, c_registers[table], table, table >= 3) != 0) {
            return 1;
        }
    }
    return 0;
}

// A metric without samples is skipped, so it produces no empty report and does not count as a
// failure.
int PCHSlpS0DbgInstance::finalizeReports() {
    if (m_blockingMetric && !m_blockingMetric->isEmpty() && m_blockingMetric->finalize() != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                   "WARNING: PCH SlpS0 Dbg metric plugin could not finalize the Debug Container\n");
        return 1;
    }
    if (m_wakeMetric && !m_wakeMetric->isEmpty() && m_wakeMetric->finalize() != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                   "WARNING: PCH SlpS0 Dbg metric plugin could not finalize the Wakeup Container\n");
        return 1;
    }
    return 0;
}

// Registers one capability per table row and fills the reverse map from feature name to id that
// initializeCollection uses.
PCHSlpS0Dbg::PCHSlpS0Dbg() : MetricPlugin(c_uuid) {
    for (const auto& [id, row] : c_featurePchSlpS0DbgInfo) {
        addCapability(
            chipset::featureCapability(id, row.name, row.description, row.metricKey, row.groupNames, row.hidden)
                .release());
        m_featureIds[row.name] = id;
    }
}

PCHSlpS0Dbg::~PCHSlpS0Dbg() = default;

PCHSlpS0DbgInstance* PCHSlpS0Dbg::instance(uint32_t id) const {
    const auto it = m_instances.find(id);
    return it == m_instances.end() ? nullptr : it->second.get();
}

// Creates the instance on first use and leaves an existing one untouched, so its bit tables and
// metrics survive repeated calls.
int PCHSlpS0Dbg::addFeatureInstance(uint32_t id) {
    const auto row = c_featurePchSlpS0DbgInfo.find(id);
    if (row == c_featurePchSlpS0DbgInfo.end()) {
        PW_LOG_TAG(c_pchSlpS0DbgTag, PW_LOG_ERROR, "ERROR: %s: Invalid metric id %d\n",
                   "int PCHSlpS0Dbg::addFeatureInstance(const int)", static_cast<int>(id));
        return 1;
    }
    if (m_instances.count(id) == 0) {
        const FeaturePchSlpS0DbgInfo& info = row->second;
        m_instances[id] = std::make_unique<PCHSlpS0DbgInstance>(static_cast<uint32_t>(getId()), id, info.name,
                                                                info.title, info.metricKey, info.device);
    }
    return 0;
}

// Maps the feature name to its id and lets that instance do the work. An instance that fails is
// removed again, so later calls do not reach a half-configured one.
int PCHSlpS0Dbg::initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                                      const KeyValues& initValues, const pwr::SystemMetadata&,
                                      const FeatureMetadata& feature) {
    const auto found = m_featureIds.find(feature.featureName);
    if (found == m_featureIds.end()) {
        PW_LOG_TAG(c_pchSlpS0DbgTag, PW_LOG_ERROR, "ERROR: %s: Unable to find metric id for %s.\n",
                   "virtual int PCHSlpS0Dbg::initializeCollection(std::vector<pwr::InputMsg *> &, "
                   "std::vector<pwr::Metadata *> &, const std::vector<pwr::KeyValuePair> &, const pwr::SystemMetadata "
                   "&, const FeatureMetadata &)",
                   feature.featureName.c_str());
        return 1;
    }
    if (addFeatureInstance(found->second) != 0) {
        return 1;
    }
    const int result = m_instances[found->second]->initializeCollection(msgs, metadata, initValues);
    if (result != 0) {
        m_instances.erase(found->second);
    }
    return result;
}

// Creates the instance on demand, which lets results be read without a preceding collection. A
// negative id means that the metadata names no usable metric.
int PCHSlpS0Dbg::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return 1;
    }
    const int metricId = pwr::metadataMetricId(*metadata, c_pchSlpS0DbgTag);
    if (metricId < 0 || addFeatureInstance(static_cast<uint32_t>(metricId)) != 0) {
        return 1;
    }
    return m_instances[static_cast<uint32_t>(metricId)]->processMetadata(metadata);
}

// Drops instances left from collection, so that just the features named by the metadata of the
// results take part in reporting.
void PCHSlpS0Dbg::beginResultRead() { m_instances.clear(); }

int PCHSlpS0Dbg::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    int result = 0;
    for (auto& [id, worker] : m_instances) {
        // The results are combined instead of returned at once, so one failing instance does not
        // keep the others from being set up.
        result |= worker->initReports(system) != 0 ? 1 : 0;
    }
    return result;
}

int PCHSlpS0Dbg::finalizeReports() {
    int result = 0;
    for (auto& [id, worker] : m_instances) {
        result |= worker->finalizeReports() != 0 ? 1 : 0;
    }
    return result;
}

int PCHSlpS0Dbg::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) {
        return 0;
    }
    const auto it = m_instances.find(msg->metricId);
    // A record for a metric id without an instance returns 1, whereas a null record above is
    // accepted with 0.
    return it == m_instances.end() ? 1 : it->second->process(msg);
}
