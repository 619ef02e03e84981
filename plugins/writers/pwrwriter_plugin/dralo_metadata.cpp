// Metadata records of the `.pwr` writer: the info-type registry, metric
// types, tab and timeline groups, quantities, the entity tree, states and
// their colours. Uids are drawn from the engine's id counter by creating an
// attribute, so they never equal an id of a descriptor, entity or quantity;
// the records hold them, like those ids, as the engine gave them.
#include <sstream>

#include "base/log.h"
#include "data/attribute.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "messages/metric.h"
#include "pwrwriter_plugin/dralo_name_tables.h"
#include "pwrwriter_plugin/dralo_log.h"
#include "pwrwriter_plugin/dralo_writer.h"

using pwr::PW_LOG_WARNING;

namespace {

// Writes the records that describe what the data records refer to, with each handler writing the
// records it depends on before its own. Most descriptions become info records, which pass through
// one helper that drops exact repeats and sends them to the system store; a metric gets a record
// of its own kind in its own store. The member maps remember which ids and uids were given out,
// and later steps look them up there, so a metric needs its tab group, timeline group and quantity
// first. All builders share the m_record buffer, so nested writes must finish before a record is
// begun.
constexpr std::uint64_t c_noGroup = 0xDEADBEEF;
constexpr std::uint64_t c_failedId = ~0ULL;

// Each call takes a new id, so a uid meant to be shared has to be drawn once and kept. Drawing it
// again would also get past the repeat check in writeInfoMetadataHelper, because the uid is part
// of its key.
std::uint64_t drawUid(const char* name) {
    return pwr::Attribute::create(name, nullptr, static_cast<pwr::AttributeType>(5))->getId();
}

// The match is case-sensitive, which is why callers test spellings such as "Power" and "power"
// separately.
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

// Returns the number of an info type and writes its defining record on first use by this writer.
// If "metric_type" is the first type asked for in the process it gets 1, and later calls on the
// same writer return 1 from the map. All ones signals failure, which callers must check before
// using the result.
std::uint64_t DraloWriter::getInfoTypeMetadataId(const std::string& infoType) {
    const auto found = m_infoTypeIds.find(infoType);
    if (found != m_infoTypeIds.end()) {
        return static_cast<std::uint64_t>(found->second);
    }
    // One numbering for every writer object and run of the process.
    static std::uint32_t s_nextInfoTypeId = 1;
    const std::uint32_t id = s_nextInfoTypeId++;
    // Type id 0 is passed directly for the defining record itself; looking up an id for
    // "info_type" here would make the method call itself without end.
    if (writeInfoMetadataHelper("info_type", 0, infoType, infoType, "info_type_id", id, drawUid("info_type_info"),
                                -1) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write info type metadata for '%s'.\n", infoType.c_str());
        return c_failedId;
    }
    // Stored only after a successful write. After a failure the type stays unknown, and the next
    // request uses a new number.
    m_infoTypeIds[infoType] = id;
    return id;
}

// The single exit for info records. Fields that are all equal to an earlier call's produce no
// second record and count as success, so callers may repeat a description freely as long as they
// pass the same uid.
int DraloWriter::writeInfoMetadataHelper(const std::string& infoType, std::uint64_t infoTypeId,
                                         const std::string& longName, const std::string& shortName,
                                         const std::string& description, std::uint64_t value, std::uint64_t uid,
                                         std::int64_t parentUid) {
    // Every descriptive field is part of the key, including both uids, so the same names under
    // another uid or parent make a separate record.
    std::string key = "infotype:" + infoType + "_longname:" + longName + "_shortname:" + shortName +
                      "_description:" + description + "_value:" + std::to_string(value) +
                      "_uid:" + std::to_string(uid) + "_parent_uid:" + std::to_string(parentUid);
    if (!m_writtenInfoRecords.emplace(std::move(key), static_cast<std::int64_t>(value)).second) {
        return 0;
    }
    // The buffer is shared with the metric records, so it is emptied right before use and has to
    // be written out before another record is built.
    m_record.clear();
    if (!dralo::infoRecord(m_record, recordVersion(), static_cast<std::uint32_t>(infoTypeId), infoType, longName,
                           shortName, description, value, uid, parentUid)) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Info names string too long\n");
        return 1;
    }
    // Info records go to the system store whichever metric caused them, while writeMetricMetadata
    // uses the metric's id as the store.
    return writeRecord(m_systemStoreId, m_record) == 0 ? 0 : 1;
}

// Describes the metric type numbers that handleMetricMetadata assigns. The two have to stay in
// step: a number chosen there needs a row here for the file to explain it.
int DraloWriter::writeMetricTypeMetadata() {
    struct Row {
        std::uint16_t id;
        const char* longName;
        const char* shortName;
        const char* drawName;
    };
    static const Row rows[] = {
        {4, "Sampled Finite Set Counter", "SFSC", "metric_type_info"},
        {5, "Sampled Value", "SV", "info"},
        {6, "Sampled Finite Set Value", "SFSV", "info"},
        {7, "Traced Finite Set Counter", "TFSC", "info"},
        {8, "Sampled Counter", "SC", "info"},
        {9, "Traced Event", "TE", "info"},
    };
    const std::uint64_t typeId = getInfoTypeMetadataId("metric_type");
    if (typeId == c_failedId) {
        return 1;
    }
    bool failed = false;
    for (const Row& row : rows) {
        const std::uint64_t uid = drawUid(row.drawName);
        if (writeInfoMetadataHelper("metric_type", typeId, row.longName, row.shortName, "metric_type_id", row.id, uid,
                                    -1) != 0) {
            // A failed row does not end the loop, so the remaining types are still attempted and
            // the failure is reported once at the end.
            failed = true;
        }
        m_metricTypeUids[row.id] = uid;
    }
    if (failed) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write metric type metadata.\n");
        return 1;
    }
    return 0;
}

// The type id is both input and output. On entry only the value 6 matters: it asks for the
// finite-set form of a sampled value. On success it holds the number chosen for the metric.
int DraloWriter::handleMetricMetadata(const pwr::Metric* metric, std::uint16_t* metricTypeId) {
    std::uint16_t chosen = 10;
    switch (metric->getMetricType()) {
    case pwr::Metric::SampledDelta:
        chosen = 8;
        break;
    case pwr::Metric::SampledResidency:
        chosen = 4;
        break;
    case pwr::Metric::SampledValue:
        // A sampled value becomes 6 if the caller asked for it and 5 otherwise, so an incoming 0
        // or 8 also ends as 5.
        chosen = *metricTypeId == 6 ? 6 : 5;
        break;
    case pwr::Metric::TracedValueTransition:
        chosen = 7;
        break;
    case pwr::Metric::TracedEvent:
        chosen = 9;
        break;
    }
    // The request for 6 makes sense only for sampled values. For a sampled delta, for example, the
    // call fails and the caller's 6 is left unchanged.
    if (metric->getMetricType() != pwr::Metric::SampledValue && *metricTypeId == 6) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Wrong metric type used for metric '%s'.\n",
                   metric->getName().c_str());
        return 1;
    }
    *metricTypeId = chosen;
    // A traced transition is described with the time quantity, whatever quantity the metric itself
    // has.
    const pwr::Quantity* quantity =
        metric->getMetricType() == pwr::Metric::TracedValueTransition ? pwr::Quantity::time() : metric->getQuantity();
    return handleMetricMetadataHelper(metric->getMetricContainerId(), chosen, metric->getName(), metric->getName(),
                                      quantity);
}

// Runs the steps in the order writeMetricMetadata relies on: tab group, timeline group under that
// tab, quantity, then the metric record that refers to all three. A metric handled before returns
// at once.
int DraloWriter::handleMetricMetadataHelper(std::uint64_t metricId, std::uint16_t metricTypeId,
                                            const std::string& name, const std::string& description,
                                            const pwr::Quantity* quantity) {
    if (m_handledMetrics.count(static_cast<std::int64_t>(metricId)) != 0) {
        return 0;
    }
    const unsigned long long idOut = metricId;
    std::uint64_t tabGroupUid = 0;
    if (writeTabGroupMetadata(name, name, metricId, &tabGroupUid) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write tab group metadata '%s:%llu'.\n", name.c_str(),
                   idOut);
        return 1;
    }
    if (writeTimelineGroupMetadata(name, name, metricId, tabGroupUid) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write timeline group metadata '%s:%llu'.\n",
                   name.c_str(), idOut);
        return 1;
    }
    std::int64_t quantityUid = -1;
    if (handleQuantityMetadata(quantity, &quantityUid) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to create quantity metadata for metric '%s'.\n",
                   name.c_str());
        return 1;
    }
    const std::uint64_t key = static_cast<std::uint32_t>(metricId);
    if (writeMetricMetadata(name, description, metricId, metricTypeId, static_cast<std::int32_t>(quantityUid), key,
                            key) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write metric metadata for metric '%s'.\n", name.c_str());
        return 1;
    }
    // Set only when all the steps have succeeded, so a metric that failed part of the way is not
    // taken as handled.
    m_handledMetrics[static_cast<std::int64_t>(metricId)] = name;
    return 0;
}

// Puts a metric under a tab chosen by words in its name. Related metrics share one of three tabs,
// and any other metric gets a tab of its own under its own name. Either way the uid is kept under
// the metric id for the metric record and returned as the parent for the timeline group.
int DraloWriter::writeTabGroupMetadata(const std::string& longName, const std::string& shortName,
                                       std::uint64_t metricId, std::uint64_t* tabGroupUid) {
    const std::uint64_t typeId = getInfoTypeMetadataId("tab_group");
    if (typeId == c_failedId) {
        return 1;
    }
    std::uint64_t* shared = nullptr;
    const char* sharedName = nullptr;
    // The tests run in order and the first match wins: a name containing both "Package C-State"
    // and "Power" goes to the residency tab, and one with "Temperature" and "Power" to the
    // temperature tab. "Aborts" has to be the whole name, not a part of it.
    if (contains(longName, "Wakeups") || longName == "Aborts" || contains(longName, "VM Residency") ||
        contains(longName, "Package C-State") || contains(longName, "Module C-State") ||
        contains(longName, "Core C-State")) {
        shared = &m_cStateTabUid;
        sharedName = "C-State Residency/Wakeups";
    } else if (contains(longName, "Temperature") || contains(longName, "temperature") ||
               contains(longName, "Thermals") || contains(longName, "thermals")) {
        shared = &m_temperatureTabUid;
        sharedName = "Temperature Metrics";
    } else if (contains(longName, "Power") || contains(longName, "power")) {
        shared = &m_powerTabUid;
        sharedName = "Power Metrics";
    }
    if (shared != nullptr) {
        // Only the first metric of a shared tab draws the uid and writes the record, which
        // therefore carries that metric's id as its value. Later metrics reuse the uid.
        if (*shared == c_noGroup) {
            *shared = drawUid("info_type_info");
            if (writeInfoMetadataHelper("tab_group", typeId, sharedName, sharedName, "tab_group_id", metricId, *shared,
                                        -1) != 0) {
                return 1;
            }
        }
        m_tabGroupOfMetric[metricId] = *shared;
        *tabGroupUid = *shared;
        return 0;
    }
    const std::uint64_t uid = drawUid("info_type_info");
    if (writeInfoMetadataHelper("tab_group", typeId, longName, shortName, "tab_group_id", metricId, uid, -1) != 0) {
        return 1;
    }
    m_tabGroupOfMetric[metricId] = uid;
    *tabGroupUid = uid;
    return 0;
}

// Places the metric's timeline group below its tab. Fewer names share a group here than share a
// tab: "Package C-State", "Module C-State" and "VM Residency" metrics have a common tab but
// separate timelines.
int DraloWriter::writeTimelineGroupMetadata(const std::string& longName, const std::string& shortName,
                                            std::uint64_t metricId, std::uint64_t tabGroupUid) {
    const std::uint64_t typeId = getInfoTypeMetadataId("timeline_group");
    if (typeId == c_failedId) {
        return 1;
    }
    const std::int64_t parent = static_cast<std::int64_t>(tabGroupUid);
    if (contains(longName, "Wakeups") || longName == "Aborts" || contains(longName, "Core C-State")) {
        // The shared timeline takes its name from the first metric that needs it, not from a fixed
        // title. Its parent is the residency tab, because each name accepted here is also accepted
        // by that tab's test.
        if (m_cStateTimelineUid == c_noGroup) {
            m_cStateTimelineUid = drawUid("info_type_info");
            if (writeInfoMetadataHelper("timeline_group", typeId, longName, shortName, "timeline_group_id", metricId,
                                        m_cStateTimelineUid, parent) != 0) {
                return 1;
            }
        }
        m_timelineGroupOfMetric[metricId] = m_cStateTimelineUid;
        return 0;
    }
    const std::uint64_t uid = drawUid("info_type_info");
    if (writeInfoMetadataHelper("timeline_group", typeId, longName, shortName, "timeline_group_id", metricId, uid,
                                parent) != 0) {
        return 1;
    }
    m_timelineGroupOfMetric[metricId] = uid;
    return 0;
}

// Makes sure a quantity and its rate quantity are described, and returns the uid to refer to. A
// null quantity gives -1 with success, which also ends the recursion when a quantity has no rate.
int DraloWriter::handleQuantityMetadata(const pwr::Quantity* quantity, std::int64_t* uid) {
    *uid = -1;
    if (quantity == nullptr) {
        return 0;
    }
    *uid = static_cast<std::int64_t>(quantity->getId());
    if (m_writtenQuantities.count(*uid) != 0) {
        return 0;
    }
    const std::uint32_t type = dralo::getDraloQuantityType(quantity->toQuantity());
    const std::string& name = quantity->toQuantityString();
    std::string units = quantity->toUnitsString();
    // The percent sign is replaced by the word before the units go into the record.
    if (units == "%") {
        units = "percent";
    }
    const pwr::Quantity* rate = nullptr;
    double multiplier = 1.0;
    // Without a conversion, or when the quantity is its own rate, the record is written with no
    // parent and a multiplier of 1. The self check also keeps the recursion below from calling
    // itself on the same quantity.
    if (quantity->getRateConversion(rate, multiplier) != 0 || rate == quantity) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Rate Quantity not specified for %s\n", name.c_str());
        rate = nullptr;
        multiplier = 1.0;
    }
    std::int64_t rateUid = -1;
    const unsigned long long uidOut = static_cast<unsigned long long>(*uid);
    // The rate goes first because its uid becomes the parent of this record: a quantity A with
    // rate B writes B, then A with B's uid as parent.
    if (handleQuantityMetadata(rate, &rateUid) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to handle rate quantity metadata for quantity name:'%s' "
                   "units:'%s' type:'%d' uid:'%llu' rate uid:'%s' multiplier:'%f'.\n",
                   name.c_str(), units.c_str(), static_cast<int>(type), uidOut, std::to_string(rateUid).c_str(),
                   multiplier);
        return 1;
    }
    if (writeQuantityMetadata(name, name, units, type, *uid, rateUid, multiplier) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write quantity metadata name:'%s' units:'%s' type:'%d' "
                   "uid:'%llu' rate uid:'%s' multiplier:'%f'.\n",
                   name.c_str(), units.c_str(), static_cast<int>(type), uidOut, std::to_string(rateUid).c_str(),
                   multiplier);
        return 1;
    }
    return 0;
}

// An info record has no fields for units or multiplier, so they are packed into the long name:
// "Energy" in "mJ" with multiplier 1 becomes "Energy|mJ|1". The short name stays plain.
int DraloWriter::writeQuantityMetadata(const std::string& longName, const std::string& shortName,
                                       const std::string& units, std::uint32_t type, std::int64_t uid,
                                       std::int64_t rateUid, double multiplier) {
    const std::uint64_t typeId = getInfoTypeMetadataId("quantity");
    if (typeId == c_failedId) {
        return 1;
    }
    std::ostringstream composed;
    composed << longName << "|" << units << "|" << multiplier;
    if (writeInfoMetadataHelper("quantity", typeId, composed.str(), shortName, "quantity_type", type,
                                static_cast<std::uint64_t>(uid), rateUid) != 0) {
        return 1;
    }
    // The uid maps to itself; writeMetricMetadata uses the entry as proof that the quantity was
    // described.
    m_writtenQuantities[uid] = uid;
    return 0;
}

// Builds the metric's own record from uids already given out. It writes none of the records it
// depends on, and a missing one makes it fail.
int DraloWriter::writeMetricMetadata(const std::string& name, const std::string& description, std::uint64_t metricId,
                                     std::uint32_t metricTypeId, std::int32_t quantityUid, std::uint64_t tabGroupKey,
                                     std::uint64_t timelineGroupKey) {
    // Both texts and one extra byte have to fit in a single text block. A name of 10 characters
    // that is also the description needs 21.
    if (name.size() + description.size() + 1 > dralo::c_maxTextBlock) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Metric name too long.\n");
        return 1;
    }
    // All ones stays in the field when the metric has no quantity.
    std::uint32_t quantityField = 0xFFFFFFFF;
    if (quantityUid != -1) {
        const auto found = m_writtenQuantities.find(quantityUid);
        if (found == m_writtenQuantities.end()) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Quantity metadata needs to be processed first.\n");
            return 1;
        }
        quantityField = static_cast<std::uint32_t>(found->second);
    }
    const auto tab = m_tabGroupOfMetric.find(tabGroupKey);
    if (tab == m_tabGroupOfMetric.end()) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Tab group metadata needs to be processed first.\n");
        return 1;
    }
    const auto timeline = m_timelineGroupOfMetric.find(timelineGroupKey);
    if (timeline == m_timelineGroupOfMetric.end()) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Timeline group metadata needs to be processed first.\n");
        return 1;
    }
    // The buffer is cleared only now, once the lookups have succeeded, and nothing between here
    // and the write may build another record.
    m_record.clear();
    if (!dralo::metricRecord(m_record, recordVersion(), metricTypeId, static_cast<std::uint32_t>(metricId),
                             quantityField, static_cast<std::uint32_t>(tab->second),
                             static_cast<std::uint32_t>(timeline->second), name, description)) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Metric name too long.\n");
        return 1;
    }
    return writeRecord(metricId, m_record) == 0 ? 0 : 1;
}

// Describes an entity after all its ancestors, by calling itself on the parent until it reaches an
// entity without one. The pointer set is a quick exit for repeated calls; the name and id key
// behind it also recognises an entity already described through another object.
int DraloWriter::writeEntityMetadataTopology(const pwr::EntityHandle* entity) {
    if (m_entitiesWritten.count(entity) != 0) {
        return 0;
    }
    const std::uint64_t id = entity->getId();
    // An empty name is replaced by "NA", and the id appended to the key keeps such entities apart:
    // with ids 7 and 8 they become "NA_7" and "NA_8".
    const std::string name = entity->getName().empty() ? std::string("NA") : entity->getName();
    const std::string key = name + "_" + std::to_string(id);
    if (m_entityParents.count(key) == 0) {
        // All ones stands for no parent, since it becomes -1 when the value is converted to
        // signed.
        std::uint64_t parentId = ~0ULL;
        if (entity->getParent() != nullptr) {
            if (writeEntityMetadataTopology(entity->getParent()) != 0) {
                DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write parent entity metadata for entity '%s'.\n",
                           name.c_str());
                return 1;
            }
            parentId = entity->getParent()->getId();
        }
        if (writeEntityMetadata(name, name, id, parentId) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write entity '%s' metadata.\n", name.c_str());
            return 1;
        }
    }
    // writeEntityMetadata returns 0 even when its record was refused, but then leaves the key out
    // of the map, so the entity is marked as written only if the key is there.
    if (m_entityParents.count(key) != 0) {
        m_entitiesWritten.insert(entity);
    }
    return 0;
}

int DraloWriter::writeEntityMetadata(const std::string& longName, const std::string& shortName, std::uint64_t id,
                                     std::uint64_t parentId) {
    const std::string key = longName + "_" + std::to_string(id);
    const auto found = m_entityParents.find(key);
    if (found != m_entityParents.end()) {
        // The same name and id may be passed again only with the same parent. A different one
        // would contradict the tree already in the file, so it is an error.
        if (found->second != static_cast<std::int64_t>(parentId)) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    The saved parent entity id '%llu' for entity '%s' doesn't match "
                       "the new parent entity id '%llu'.\n",
                       static_cast<unsigned long long>(found->second), key.c_str(),
                       static_cast<unsigned long long>(parentId));
            return 1;
        }
        return 0;
    }
    const std::uint64_t typeId = getInfoTypeMetadataId("entity");
    if (typeId == c_failedId) {
        return 1;
    }
    // The entity's id serves as both value and uid, which lets children name it as their parent by
    // id alone.
    if (writeInfoMetadataHelper("entity", typeId, longName, shortName, "entity_id", id, id,
                                static_cast<std::int64_t>(parentId)) == 0) {
        m_entityParents[key] = static_cast<std::int64_t>(parentId);
    }
    return 0;
}

// The field id is both input and output: the caller proposes one, and the first id accepted for a
// name stays. If "C6" was stored with 3 and is later offered with 9, the caller gets 3 back. Names
// are compared by the long form only.
int DraloWriter::writeStateMetadata(const std::string& longName, const std::string& shortName,
                                    std::uint64_t* fieldId) {
    const auto found = m_stateIds.find(longName);
    if (found != m_stateIds.end()) {
        *fieldId = static_cast<std::uint64_t>(found->second);
        return 0;
    }
    const std::uint64_t typeId = getInfoTypeMetadataId("field");
    if (typeId == c_failedId) {
        return 1;
    }
    if (writeInfoMetadataHelper("field", typeId, longName, shortName, "field_id", *fieldId, *fieldId, -1) == 0) {
        m_stateIds[longName] = static_cast<std::int64_t>(*fieldId);
    }
    return 0;
}

// Writes one colour record for each state name; later calls with the same name return at once.
int DraloWriter::writeStateColorMetadata(const std::string& stateName) {
    if (m_stateColors.count(stateName) != 0) {
        return 0;
    }
    const std::uint64_t typeId = getInfoTypeMetadataId("color");
    if (typeId == c_failedId) {
        return 1;
    }
    const dralo::ColorPair colours = dralo::getColor(stateName);
    const std::uint64_t uid = drawUid("info_type_info");
    // The two colours are joined with a bar as the long name, and the state name goes in as the
    // short name, which ties the colours to the state. The drawn uid doubles as the value.
    if (writeInfoMetadataHelper("color", typeId, colours.first + "|" + colours.second, stateName, "color_id", uid, uid,
                                -1) != 0) {
        return 1;
    }
    m_stateColors[stateName] = static_cast<std::int64_t>(uid);
    return 0;
}
