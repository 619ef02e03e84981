// The debug-table plug-in and its reports: the feature table, and per feature
// one metric per counter class, an entity per counter carrying its description
// and column entries, one descriptor per telemetry endpoint, the "Unknown" state
// when the collection recorded resets, and the residency scale in clock ticks.
#include "aggr_telem/aggr_telem_dbg.h"

#include "base/log.h"
#include "data/attribute.h"
#include "data/conversions.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "kit/pending_reset.h"
#include "system/device.h"
#include "system/system_metadata.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace telemdbg {

const char* const c_aggrTelemDbgTag = "aggr-telem-dbg";

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Each row pairs a number with a feature's texts; the factory in the AggrTelemDbg
// constructor copies name, title, metric key, note and device from a row into a new instance.
const AggrTelemFeatureTable& featureTable() {
    static const AggrTelemFeatureTable table = {
        {0,
         {"cpu-pkgc-dbg", "Block and wake reason counts for Package C-state entry and exit",
          "CPU Package C-state Debug", "PMT-TELEM-CPU-PKGC-DBG", {"cpu-hw", "cpu", "sys"}, false, "", {}, "Package"}},
        {1,
         {"cdie-cstate-dbg", "Block causes and wake reasons for CDie DCx.y state entry and exit",
          "Compute Die (CDie) C-State Debug", "PMT-TELEM-CDIE-CSTATE-DBG", {"cpu-hw", "cpu", "sys", "cdie"}, false,
          "", {}, "CDie"}},
        {2,
         {"pcd-s0ix-subs-dbg",
          "Platform Controller Die Residency for meeting S0ix requirements that block entry to S0ix.y states",
          "PCD S0ix Substate Debug", "PMT-PCD-S0IX-SUBS-DBG", {"chipset-all", "s0ix-subs-dbg"}, false, "", {},
          "PCH"}},
        {3,
         {"pch-s0ix-subs-dbg",
          "Platform Controller Hub Residency for meeting S0ix requirements that block entry to S0ix.y states",
          "PCH S0ix Substate Debug", "PMT-PCH-S0IX-SUBS-DBG", {"chipset-all", "s0ix-subs-dbg"}, false, "", {},
          "PCH"}},
    };
    return table;
}

}  // namespace telemdbg

namespace {

const char* const c_outputConfigTag = "AGGR-TELEM-DBG";
// Has to stay identical to the text the metadata code stores in counterType. If the two drifted
// apart, addEntityToCounter would treat blocking times as counts and pair their entities with no
// descriptor.
const char* const c_residencyTag = "RESIDENCY";
const char* const c_naTag = "N/A";

// Per endpoint of a kind, in walking order, the text after a descriptor's name: none for
// fewer than two endpoints, " CDIE-<n>" for the n-th compute die, else " Endpoint <id>".
std::vector<std::string> endpointSuffixes(const DbgMetric& kind) {
    // Sized to the endpoints even when no suffix is needed, so callers can index it with the same
    // position as kind.endpoints and get an empty text for a lone endpoint.
    std::vector<std::string> out(kind.endpoints.size());
    if (kind.endpoints.size() < 2) return out;
    // Advances only for compute dies, so die numbers have no gaps: the endpoints die, other device
    // with id 7, die become " CDIE-0", " Endpoint 7" and " CDIE-1". The numbers therefore depend
    // on the order of kind.endpoints.
    unsigned short die = 0;
    for (size_t i = 0; i < kind.endpoints.size(); ++i) {
        const auto& [id, guid] = kind.endpoints[i];
        out[i] = pwr::Device::pmtDeviceTypeLookup(guid) == pwr::Device::PMT_DIE
                     ? " CDIE-" + pwr::to_string<unsigned short>(die++)
                     : " Endpoint " + pwr::to_string<unsigned short>(id);
    }
    return out;
}

}  // namespace

AggrTelemFramePolicy dbgFramePolicy() {
    AggrTelemFramePolicy policy{"558104a1-e9d9-4a33-a1a2-8d14f3c7af80", telemdbg::c_aggrTelemDbgTag, "AggrTelemDbg"};
    policy.texts = AggrTelemFramePolicy::Texts::Detailed;
    policy.metricEnabledRequirement = true;
    policy.refusal = AggrTelemFramePolicy::Refusal::Kept;
    policy.initReports = AggrTelemFramePolicy::Fold::Zero;
    policy.finalizeReports = AggrTelemFramePolicy::Fold::Nonzero;
    policy.deviceResets = AggrTelemFramePolicy::Fold::Zero;
    policy.logResetErrors = true;
    return policy;
}

// The "Description" attribute is created here whether or not a counter turns out to have a
// description. The same pointer later declares the attribute in reasonDescription_i and files the
// text in addEntityToCounter, so it must not be replaced in between.
AggrTelemDbgInstance::AggrTelemDbgInstance(uint32_t pluginId, uint32_t metricId, const std::string& name,
                                           const std::string& title, const std::string& metricKey,
                                           const std::string& note, const std::string& device)
    : m_pluginId(pluginId),
      m_metricId(metricId),
      m_name(name),
      m_metricKey(metricKey),
      m_title(title),
      m_note(note),
      m_descriptionAttribute(pwr::Attribute::create("Description", nullptr, static_cast<pwr::AttributeType>(0))),
      m_device(device) {}

AggrTelemDbgInstance::~AggrTelemDbgInstance() = default;

// Expects processMetadata to have seen the metadata already, since the classes, counters,
// endpoints and column headers walked here come from it. The residency and count steps create the
// entities; resolveColumnAttributes_i can fill gaps only after both have run.
int AggrTelemDbgInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    initResidencyReports_i(system);
    initCountReports_i(system);
    resolveColumnAttributes_i();
    // Replaces the declared factor in place by clock MHz divided by that factor: at 1000 MHz a
    // factor of 2 becomes 500, and the default of 1 becomes 1000. A factor of zero is kept as it
    // is, which avoids the division. Because the result overwrites its input, the conversion must
    // happen once per declared factor.
    if (m_residencyScale != 0.0) m_residencyScale = static_cast<double>(system.clockFreqMHz) / m_residencyScale;
    m_reportsInitialized = true;
    return 0;
}

// Builds the group field shared by the metrics of a kind. "Description" comes first if at least
// one counter declared one, then the column attributes in the sorted order of their tags, because
// they sit in a std::map.
pwr::FieldDescription AggrTelemDbgInstance::reasonDescription_i() const {
    pwr::FieldDescription reason("Reason", "");
    if (m_hasDescriptions) reason.addAttribute(m_descriptionAttribute);
    for (const auto& entry : m_columnHeaderAttributes) reason.addAttribute(entry.second);
    return reason;
}

// Fills the unknown members of the residency kind alone; the count kind keeps them null. A
// non-null unknownDescriptor is what makes addEntityToCounter append one more combination per
// counter.
void AggrTelemDbgInstance::createUnknownState_i() {
    m_residencyMetric.unknownDescriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Unknown", ""));
    m_residencyMetric.unknownDataElement = std::make_shared<pwr::DataElement>(
        pwr::EntityHandle::create("Unknown", nullptr), m_residencyMetric.unknownDescriptor);
}

// Makes one descriptor per endpoint id, then one sampled-residency metric per class. A lone
// endpoint gets the plain name "Blocking Time"; with two compute dies the names are "Blocking Time
// CDIE-0" and "Blocking Time CDIE-1".
int AggrTelemDbgInstance::initResidencyReports_i(const pwr::SystemMetadata& system) {
    DbgMetric& kind = m_residencyMetric;
    const std::vector<std::string> suffixes = endpointSuffixes(kind);
    for (size_t i = 0; i < kind.endpoints.size(); ++i) {
        kind.descriptors[kind.endpoints[i].first] =
            pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Blocking Time" + suffixes[i], ""));
    }
    kind.dataElement = std::make_shared<pwr::DataElement>(pwr::EntityHandle::getSystemHandle(), nullptr);
    const pwr::FieldDescription reason = reasonDescription_i();
    // Has to come before the class loop: combinations are collected there, and a descriptor
    // created later would be missing from them.
    if (kit::resetsRecorded()) createUnknownState_i();
    for (const std::string& counterClass : m_residencyClasses) {
        std::shared_ptr<pwr::Metric> metric;
        try {
            metric = std::make_shared<pwr::Metric>(m_title + " " + counterClass, pwr::Metric::SampledResidency,
                                                   c_outputConfigTag, m_metricKey, system, pwr::Quantity::time());
        } catch (const char* error) {
            // The Metric constructor reports failure by throwing a text. Only this class is given
            // up: it gets no entry in kind.metrics, its counters get no entity in this loop, and
            // the other classes go on. The method still returns 0.
            PW_LOG_TAG(m_name.c_str(), PW_LOG_ERROR, "ERROR: %s: %s\n", m_name.c_str(), error);
            continue;
        }
        kind.metrics[counterClass] = metric;
        metric->setEntityGroupInfo(reason);
        // Collected afresh for each class, so a metric is told only about the entities of its own
        // counters.
        std::vector<pwr::Metric::EntityDescCombo> combinations;
        for (const auto& [number, counter] : kind.counters) {
            if (counter->counterClass == counterClass) addEntityToCounter(kind, counter, combinations);
        }
        metric->setEntityDescriptorCombinations(combinations);
    }
    return 0;
}

int AggrTelemDbgInstance::initCountReports_i(const pwr::SystemMetadata& system) {
    DbgMetric& kind = m_countMetric;
    // A count descriptor is named by the endpoint suffix alone. With fewer than two endpoints that
    // suffix is empty, so no descriptor is made and the map stays empty.
    if (kind.endpoints.size() >= 2) {
        const std::vector<std::string> suffixes = endpointSuffixes(kind);
        for (size_t i = 0; i < kind.endpoints.size(); ++i) {
            kind.descriptors[kind.endpoints[i].first] =
                pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(suffixes[i], ""));
        }
    }
    kind.dataElement = std::make_shared<pwr::DataElement>(pwr::EntityHandle::getSystemHandle(), nullptr);
    const pwr::FieldDescription reason = reasonDescription_i();
    // One quantity object serves all count metrics of this instance, so it is created once, ahead
    // of the loop.
    const pwr::Quantity* occurrence =
        pwr::Quantity::create(static_cast<pwr::QuantityType>(8), "Occurrence", "Count", nullptr, 1.0);
    for (const std::string& counterClass : m_countClasses) {
        std::shared_ptr<pwr::Metric> metric;
        try {
            metric = std::make_shared<pwr::Metric>(m_title + " " + counterClass, pwr::Metric::SampledDelta,
                                                   c_outputConfigTag, m_metricKey, system, occurrence);
        } catch (const char* error) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_ERROR, "ERROR: %s: %s\n", m_name.c_str(), error);
            continue;
        }
        kind.metrics[counterClass] = metric;
        metric->setEntityGroupInfo(reason);
        // Needed only to satisfy addEntityToCounter, which is called here to create and store the
        // entities. Unlike the residency metrics, count metrics are given no combinations.
        std::vector<pwr::Metric::EntityDescCombo> unused;
        for (const auto& [number, counter] : kind.counters) {
            if (counter->counterClass == counterClass) addEntityToCounter(kind, counter, unused);
        }
    }
    return 0;
}

// A column entry whose tag heads no column is left out with a warning: its value would
// otherwise be filed under no attribute.
void AggrTelemDbgInstance::addEntityToCounter(const DbgMetric& kind, const std::shared_ptr<DbgCounter>& counter,
                                              std::vector<pwr::Metric::EntityDescCombo>& combos) {
    // The label is the entity's name, so it must be set by the message metadata before reports are
    // initialised.
    pwr::EntityHandle* entity =
        pwr::EntityHandle::create(pwr::Description(counter->label, ""), pwr::EntityHandle::getSystemHandle());
    if (m_hasDescriptions) entity->addAttributeValue(m_descriptionAttribute, pwr::Data(counter->description));
    for (const auto& [column, text] : counter->columnEntries) {
        const auto header = m_columnHeaderAttributes.find(column);
        // The header lookup happens here and not while metadata is parsed, so a column's header
        // and its entries may be declared in either order.
        if (header == m_columnHeaderAttributes.end() || header->second == nullptr) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                       "WARNING: %s: counter %s fills the column '%s', which has no COLUMN-HEADER-ATTRIBUTE; the "
                       "entry is not reported\n",
                       m_name.c_str(), counter->label.c_str(), column.c_str());
            continue;
        }
        entity->addAttributeValue(header->second, pwr::Data(text));
    }
    // Kept in the shared counter, so resolveColumnAttributes_i reaches the same entity through the
    // feature's counter table.
    counter->entity = entity;
    const bool residency = counter->counterType == c_residencyTag;
    // Walks the endpoint list, not the descriptor map, because the map is sorted by id while
    // combinations must follow the order in which endpoints were named. For ids 5 and 3 the
    // combination for 5 comes first. A count counter adds its entity with a null descriptor for
    // each endpoint.
    for (const auto& endpoint : kind.endpoints) {
        const auto descriptor = kind.descriptors.find(endpoint.first);
        combos.push_back({entity, residency && descriptor != kind.descriptors.end() ? descriptor->second : nullptr});
    }
    // With two endpoints and an unknown state, a residency counter thus contributes three
    // combinations, the unknown one last.
    if (residency && kind.unknownDescriptor != nullptr) combos.push_back({entity, kind.unknownDescriptor});
}

// Gives a column value to entities that declared none, so each header has an entry in each row.
// Going through m_counterTable covers residencies and counts in one pass.
void AggrTelemDbgInstance::resolveColumnAttributes_i() {
    for (const auto& [number, counter] : m_counterTable) {
        // No entity exists for a counter that no message named, or whose class metric could not be
        // created.
        if (counter->entity == nullptr) continue;
        pwr::EntityHandle* entity = counter->entity;
        for (const auto& [column, attribute] : m_columnHeaderAttributes) {
            // Only a missing value is replaced; texts filed by addEntityToCounter are left alone.
            if (entity->getAttributeValue(attribute) == nullptr) {
                entity->addAttributeValue(attribute, pwr::Data(c_naTag));
            }
        }
    }
}

// Hands the frame its policy, the feature table and a factory. The factory passes row fields by
// reference, and the instance constructor copies them into its own strings.
AggrTelemDbg::AggrTelemDbg()
    : AggrTelemFrame(dbgFramePolicy(), telemdbg::featureTable(),
                     [](uint32_t pluginId, uint32_t metricId, const AggrTelemFeatureRow& r) {
                         return std::make_unique<AggrTelemDbgInstance>(pluginId, metricId, r.name, r.title,
                                                                       r.metricKey, r.note, r.device);
                     }) {}
