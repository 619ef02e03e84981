/*
 * Turns the engine's messages into binary records spread over backing stores, one for the system
 * and one per metric. `init` empties the tables of the previous run; the system message should
 * come next, since it writes the header records and supplies the start TSC that later checks
 * compare with. A metric message is normally grouped by entity and encoded into one attribute
 * list, and a failure marks that metric's store unsupported instead of stopping the run.
 * `m_record`, `m_list` and `m_groups` are buffers reused from message to message, so calls must
 * not overlap. `fini` writes the end records of processes and threads, sets the trailer and lets
 * `m_impl` finish the output.
 */
#include "pwrwriter_plugin/dralo_writer.h"

#include <list>

#include "base/log.h"
#include "data/attribute.h"
#include "data/data_descriptor.h"
#include "data/process.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/writer_plugin_capability.h"
#include "pwrwriter_plugin/dralo_log.h"
#include "pwrwriter_plugin/dralo_name_tables.h"
#include "system/system_metadata.h"
#include "system/top_tree.h"
#include "utils/file_utils.h"
#include "writer/text_message.h"

using pwr::PW_LOG_WARNING;

namespace {

// Start value of the four group uids, set at construction and at each run reset, so that a uid
// from an earlier run cannot carry over.
constexpr std::uint64_t c_noGroup = 0xDEADBEEF;

// Metrics the analyser cannot show; they are left out of the file.
const char* const c_unsupportedMetrics[] = {
    "CPU PkgC Dbg",    "C-State Debug", "TypeC Subsystem", "S0ix Substate Requirements", "Discrete Graphics HBM Bandwidth",
    "Discrete Graphics Cross Tile Hops",
};

// Converts MHz to whole hertz: 2400 MHz gives 2400000000. Zero, negative and NaN input all fail
// the comparison and give 0, which also avoids the undefined conversion of a negative float to an
// unsigned type. `writeSystemRecords` refuses a frequency of 0.
std::uint64_t hertz(float mhz) {
    const float hz = mhz * 1e6f;
    return hz > 0.0f ? static_cast<std::uint64_t>(hz) : 0;
}

}  // namespace

DraloWriter::DraloWriter() : WriterPlugin("f245366a-c403-478b-aae5-649269da17c7") {
    // Read once per writer object; `resetRunState` leaves it alone, so the record version stays
    // the same for all runs of this writer.
    m_legacy = pwr::check_env("PW_ENABLE_LEGACY_DRALO");
    addCapability(new pwr::WriterPluginCapability(
        {3, 4, 5, 6, 7, 8, 9}, "dralo",
        "Write data trace file (.pwr) in import format for visualization with Vexiq Dralo Studio", ".pwr", false));
    m_cStateTabUid = m_cStateTimelineUid = m_temperatureTabUid = m_powerTabUid = c_noGroup;
}

DraloWriter::~DraloWriter() = default;

// Puts the tables back to the state of a run that has seen no message. A new per-run table has to
// be cleared here too, or ids and names of the previous run would suppress records that the next
// file needs.
void DraloWriter::resetRunState() {
    m_lastStore = nullptr;
    m_lastStoreId = ~0ULL;
    // The all-ones id means that no system message has arrived; `fini` tests for it.
    m_systemStoreId = ~0ULL;
    m_systemInfo.reset();
    m_metricNames.clear();
    // Cleared together with `m_series`, whose entries point into this map. Clearing only one of
    // the two would leave dangling pointers or stale start values.
    m_previousTsc.clear();
    m_series.clear();
    m_coreThreadCount.clear();
    m_processes.clear();
    m_threads.clear();
    m_packageNames.clear();
    m_infoTypeIds.clear();
    m_writtenInfoRecords.clear();
    m_metricTypeUids.clear();
    m_handledMetrics.clear();
    m_tabGroupOfMetric.clear();
    m_timelineGroupOfMetric.clear();
    m_writtenQuantities.clear();
    m_entityParents.clear();
    m_entitiesWritten.clear();
    m_stateIds.clear();
    m_stateColors.clear();
    m_states.clear();
    m_stringUids.clear();
    m_cStateTabUid = m_cStateTimelineUid = m_temperatureTabUid = m_powerTabUid = c_noGroup;
}

int DraloWriter::init(const std::string& outputBase, bool) {
    resetRunState();
    m_impl.reset(outputBase);
    dralo::createAttributeMap();
    dralo::createStateColorMap();
    return 0;
}

// ---- records and stores ----

std::uint32_t DraloWriter::addAttributeToRecord(std::uint32_t type, std::uint64_t value,
                                                dralo::HX2AttributeList* list) {
    // The list keeps types and values in two parallel vectors with a separate count, so all three
    // must change together. A refused attribute leaves the list as it was and returns 1; callers
    // give up the record then instead of writing a shortened one.
    if (list == nullptr) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Invalid attribute list.\n");
        return 1;
    }
    if (list->count >= dralo::c_maxAttributes) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Maximum attribute count '%d' exceeded.\n",
                   static_cast<int>(dralo::c_maxAttributes));
        return 1;
    }
    // Reached when 256 attributes are already stored, so the 257th triggers the note. The static
    // flag belongs to the process, not to the run or the writer, so a second run does not repeat
    // it.
    if (list->count >= 256) {
        static bool noted = false;
        if (!noted) {
            noted = true;
            PW_LOG_TO(g_pluginEnvironment != nullptr ? g_pluginEnvironment->outputLogger : nullptr, 0,
                      "Note: The generated .pwr result file can only be imported in Dralo(TM) Studio 2021.1 or "
                      "later.\n");
        }
    }
    list->types.push_back(type);
    list->values.push_back(value);
    ++list->count;
    return 0;
}

// Encodes the list into `m_record` and appends it to the metric's store. Only this path calls
// `setHasData`, and only after the write succeeded; the header records go straight to
// `writeRecord` and so do not count as data.
std::uint32_t DraloWriter::writeHX2Record(std::uint64_t tsc, std::uint64_t metricId, dralo::HX2AttributeList* list) {
    if (list == nullptr) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Invalid attribute list.\n");
        return 1;
    }
    // A list holding exactly the maximum is still accepted here, which matches
    // `addAttributeToRecord`: it refuses the attribute after that one.
    if (list->count > dralo::c_maxAttributes) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Maximum attribute count '%d' exceeded.\n",
                   static_cast<int>(dralo::c_maxAttributes));
        return 1;
    }
    m_record.clear();
    dralo::hx2Record(m_record, recordVersion(), tsc, *list);
    if (writeRecord(metricId, m_record) != 0) {
        return 1;
    }
    m_impl.setHasData();
    return 0;
}

// Appends finished bytes to the store of `storeId`, opening it on first use. Returns 1 without
// writing when the output is invalid or the store was marked unsupported, which is how later
// samples of a dropped metric are turned away.
std::uint32_t DraloWriter::writeRecord(std::uint64_t storeId, const dralo::Bytes& bytes) {
    if (!m_impl.valid()) {
        return 1;
    }
    // Consecutive records often share an id, so the last store is remembered and the lookup
    // skipped. The pointer is borrowed from `m_impl` and has to be forgotten whenever the stores
    // are released.
    dralo::DraloBackingStoreManager* store = m_lastStore;
    if (store == nullptr || storeId != m_lastStoreId) {
        store = storeFor(storeId);
        m_lastStore = store;
        m_lastStoreId = storeId;
    }
    if (!store->supported()) {
        return 1;
    }
    return store->pushBuffer_i(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// Opens the store if it does not exist yet, so the mark is kept even when the very first sample of
// a metric fails.
void DraloWriter::setInvalidTempFile(std::uint64_t metricId) {
    storeFor(metricId)->setUnsupported();
}

// Returns the existing store before looking at names, so a name learnt later does not rename a
// store that is already open. That is why `writeMessage` records the metric name before anything
// can open the store.
dralo::DraloBackingStoreManager* DraloWriter::storeFor(std::uint64_t id) {
    if (dralo::DraloBackingStoreManager* store = m_impl.findStore(id)) {
        return store;
    }
    // A store opened before its metric's name is known carries the placeholder name and the id.
    const auto name = m_metricNames.find(id);
    return m_impl.getBackingStore(name != m_metricNames.end()
                                      ? name->second
                                      : std::string(dralo::UNKNOWN_METRIC_NAME) + " " + std::to_string(id),
                                  id);
}

// ---- system message ----

int DraloWriter::writeMessage(const pwr::SystemMessage& message) {
    m_systemInfo = std::make_unique<dralo::SystemInfo>();
    m_systemStoreId = message.getId();
    const pwr::SystemMetadata& system = message.getSystemMetadata();
    const pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) {
        // Without the header records the file could not be read: no file at all.
        m_impl.setInvalid();
        return 1;
    }
    dralo::SystemInfo& info = *m_systemInfo;
    // `getCoreThreadCount` counts up on each call, so a second system message would continue the
    // old numbering without this.
    m_coreThreadCount.clear();
    std::list<pwr::TNode*> threads;
    cpu->getCPUTopology().getAllThreads(threads);
    for (const pwr::TNode* thread : threads) {
        const pwr::TNode* core = thread->getParent();
        const pwr::TNode* package = core != nullptr ? core->getParent() : nullptr;
        // Some topologies have a module level between core and package; it is skipped so that
        // `package` refers to the same level in both layouts.
        if (package != nullptr && package->getType() == pwr::TOP_MODULE) {
            package = package->getParent();
        }
        dralo::SystemInfo::ThreadEntry entry;
        entry.package = static_cast<std::uint8_t>(package != nullptr ? package->getID() : 0);
        entry.core = static_cast<std::uint8_t>(core != nullptr ? core->getID() : 0);
        // Numbers the threads within their core in the order the topology lists them: two threads
        // of core 3 in package 0 become 0 and 1.
        entry.thread = static_cast<std::uint8_t>(getCoreThreadCount(entry.package, entry.core));
        info.threads.push_back(entry);
    }
    // The version is packed with the major number above bit 15 and one byte each for minor and
    // patch: 0x020305 gives 2, 3 and 5.
    info.versionMajor = static_cast<std::uint16_t>(system.appVersion >> 16);
    info.versionMinor = static_cast<std::uint16_t>((system.appVersion >> 8) & 0xFF);
    info.versionPatch = static_cast<std::uint16_t>(system.appVersion & 0xFF);
    info.platformName = system.platformName;
    info.hostName = system.hostName;
    info.osName = system.osName;
    info.osType = system.osType;
    info.osCode = dralo::osCode(system.osName, system.osType);
    dralo::releaseNumbers(system.osVersion, info.release);
    info.tscFrequencyHz = hertz(system.clockFreqMHz);
    info.cpuFrequencyHz = hertz(cpu->baseOperatingFreqMHz);
    info.family = cpu->family;
    info.model = cpu->model;
    info.stepping = cpu->stepping;
    info.beginTsc = system.startTsc;
    info.endTsc = system.stopTsc;
    info.startTime = system.collectionStartTime / 100;
    // The fraction is cut off, so 2400.7 becomes 2400. A negative value is replaced by 0 before
    // the cast because converting it to an unsigned type is undefined.
    info.baseFrequencyMHz =
        cpu->baseOperatingFreqMHz > 0.0f ? static_cast<std::uint64_t>(cpu->baseOperatingFreqMHz) : 0;
    // Metric records are of no use without the header, so a failure here invalidates the whole
    // output and not just one store.
    if (writeSystemRecords(system) != 0) {
        m_impl.setInvalid();
        return 1;
    }
    return 0;
}

// Writes the header records in a fixed order into the system store, beginning with the magic
// record, and stops at the first failure. It works from `m_systemInfo`, which must be filled
// before the call; the parameter is unused.
int DraloWriter::writeSystemRecords(const pwr::SystemMetadata&) {
    const dralo::SystemInfo& info = *m_systemInfo;
    // Builds one record in the shared buffer and writes it. A null `failure` text makes the step
    // fail without a warning. The magic record and the hardware configuration record are handled
    // apart because their builders have other signatures.
    const auto put = [this](void (*build)(dralo::Bytes&, const dralo::SystemInfo&), const char* failure) {
        m_record.clear();
        build(m_record, *m_systemInfo);
        if (writeRecord(m_systemStoreId, m_record) != 0) {
            if (failure != nullptr) {
                DRALO_WARN("%s", failure);
            }
            return 1;
        }
        return 0;
    };
    m_record.clear();
    dralo::magicRecord(m_record);
    if (writeRecord(m_systemStoreId, m_record) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write magic record.\n");
        return 1;
    }
    if (put(dralo::colInfoRecord, "WARNING: DraloWriterPlugin:    Failed to write collection info record.\n") != 0 ||
        put(dralo::sysInfoRecord, "WARNING: DraloWriterPlugin:    Failed to write system info record.\n") != 0) {
        return 1;
    }
    // Both frequencies are checked before the hardware configuration record is built. They are 0
    // when the metadata held zero or a negative number, since `hertz` maps these to 0.
    if (info.tscFrequencyHz == 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Invalid TSC clock frequency: %lluHz\n",
                   static_cast<unsigned long long>(info.tscFrequencyHz));
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write hardware configuration record.\n");
        return 1;
    }
    if (info.cpuFrequencyHz == 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Invalid CPU frequency: %lluHz\n",
                   static_cast<unsigned long long>(info.cpuFrequencyHz));
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write hardware configuration record.\n");
        return 1;
    }
    m_record.clear();
    // The builder returns false when the thread list does not fit the record; the header is then
    // given up rather than written with some CPUs missing.
    if (!dralo::hardCfgRecord(m_record, info)) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    The hardware configuration record describes at most %zu CPUs, "
                   "not %zu.\n",
                   dralo::c_maxHardCfgThreads, info.threads.size());
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write hardware configuration record.\n");
        return 1;
    }
    if (writeRecord(m_systemStoreId, m_record) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write hardware configuration record.\n");
        return 1;
    }
    if (put(dralo::headMarkerRecord, nullptr) != 0 || put(dralo::powerThresholdRecord, nullptr) != 0) {
        return 1;
    }
    // Comes last in the header, when the records describing file and machine are already in the
    // system store.
    if (writeMetricTypeMetadata() != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to write metric class type metadata records.\n");
        return 1;
    }
    return 0;
}

// ---- metric messages ----

int DraloWriter::writeMessage(const pwr::Metric& metric) {
    const std::uint64_t id = metric.getMetricContainerId();
    // `operator[]` creates an empty name on first sight, and the comparison then fills it. It runs
    // ahead of `setInvalidTempFile` and the record writes so that the store opens under the real
    // name and not the placeholder.
    std::string& name = m_metricNames[id];
    if (name != metric.getName()) {
        name = metric.getName();
    }
    for (const char* unsupported : c_unsupportedMetrics) {
        // A substring match, case-sensitive: a name with text before or after "C-State Debug" is
        // left out as well.
        if (name.find(unsupported) != std::string::npos) {
            setInvalidTempFile(id);
            return 1;
        }
    }
    if (handleMetricMessage(metric) != 0) {
        setInvalidTempFile(id);
        return 1;
    }
    return 0;
}

// Finds the TSC history of one metric and entity. The cache is keyed by id and pointer, so the
// longer string key is built only once: metric "Temp" with id 7 and entity "Core" with id 3 give
// "Temp_7_Core_3".
DraloWriter::Series& DraloWriter::seriesFor(std::uint64_t metricId, const std::string& metricName,
                                            const pwr::EntityHandle* entity) {
    const SeriesCacheKey cacheKey{metricId, entity};
    auto found = m_series.find(cacheKey);
    if (found == m_series.end()) {
        Series series;
        series.key = getNameIdKey(getNameIdKey(metricName, metricId) + "_" + (entity != nullptr ? entity->getName() : ""),
                                  entity != nullptr ? entity->getId() : 0);
        // Map nodes do not move when others are inserted, so the stored pointer stays valid until
        // the map is cleared. `emplace` keeps an existing entry, so two handles with the same name
        // and id share one history. The start value is the collection start, which `checkTsc`
        // reads as "no sample yet".
        series.previousTsc = &m_previousTsc.emplace(series.key, m_systemInfo ? m_systemInfo->beginTsc : 0).first->second;
        found = m_series.emplace(cacheKey, std::move(series)).first;
    }
    return found->second;
}

// Encodes one sample in two passes. The first picks a descriptor for each element and sorts the
// elements by entity; the second writes metadata and fills `m_list`. The record goes out only
// after every element was accepted, so an early return leaves no partial sample in the metric's
// store.
int DraloWriter::handleMetricMessage(const pwr::Metric& metric) {
    const char* name = metric.getName().c_str();
    const pwr::Metric::MetricType type = metric.getMetricType();
    // These samples have a record layout of their own and skip the grouping and the attribute list
    // below.
    if (type == pwr::Metric::TracedValueTransition &&
        (metric.getLegacyMetricType() == 14 || metric.getLegacyMetricType() == 15)) {
        return handleWakelockSampleNonGeneric(&metric);
    }
    const pwr::Metric::DataPoint& data = metric.getData();
    bool finiteSet = false;
    // Groups are kept between messages so their vectors keep their capacity. Only the first
    // `groupCount` entries belong to the current sample; those beyond it may still hold an old
    // entity pointer.
    for (EntityGroup& group : m_groups) {
        group.elements.clear();
    }
    std::size_t groupCount = 0;
    for (const pwr::DataElement* element : data.elements) {
        const pwr::DataDescriptor* descriptor = element->getDraloDescriptor();
        const pwr::Data* value = element->hasValue() ? element->getValue() : nullptr;
        const pwr::DataType valueType = value != nullptr ? value->getType() : pwr::DataType::NONE;
        switch (type) {
        case pwr::Metric::SampledValue:
        case pwr::Metric::TracedValueTransition:
        case pwr::Metric::TracedEvent:
            // The value is itself a descriptor, so it replaces the element's own one and names the
            // state. A handle of another kind cannot be cast this way and makes the sample
            // malformed.
            if (valueType == pwr::DataType::HANDLE) {
                const pwr::DataHandle* handle = nullptr;
                if (value->toHandle(handle) != 0 || handle == nullptr ||
                    handle->getHandleType() != pwr::HANDLE_DATA_DESCRIPTOR) {
                    DRALO_WARN(type == pwr::Metric::SampledValue
                                   ? "WARNING: DraloWriterPlugin:    Malformed Sampled Value metric. Metric: '%s'\n"
                                   : "WARNING: DraloWriterPlugin:    Malformed Traced metric. Metric: '%s'\n",
                               name);
                    return 1;
                }
                descriptor = static_cast<const pwr::DataDescriptor*>(handle);
                finiteSet = finiteSet || type == pwr::Metric::SampledValue;
            } else if (valueType == pwr::DataType::STRING) {
                if (type == pwr::Metric::SampledValue) {
                    finiteSet = true;
                } else {
                    // The text names the state; the element keeps the text as its value. (A name-value
                    // attribute holding the text would be refused as no name-value pair.)
                    std::string text;
                    value->toString(text);
                    descriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(text, ""));
                }
            }
            break;
        case pwr::Metric::SampledResidency:
            // A missing value counts as type NONE, so a residency element without a value is
            // refused here too.
            if (valueType != pwr::DataType::UINT) {
                DRALO_WARN("WARNING: DraloWriterPlugin:    Wrong data type used for residency metric. Metric: '%s'\n",
                           name);
                return 1;
            }
            break;
        default:
            break;
        }
        // A linear search that keeps the order of first appearance: elements of entities A, B, A
        // give group A with two elements and group B with one. Each entity then appears once in
        // the record, followed by all its elements.
        std::size_t g = 0;
        while (g < groupCount && m_groups[g].entity != element->getEntity()) {
            ++g;
        }
        if (g == groupCount) {
            if (groupCount == m_groups.size()) {
                m_groups.emplace_back();
            }
            m_groups[g].entity = element->getEntity();
            m_groups[g].elements.clear();
            ++groupCount;
        }
        // A handle value names the descriptor; such an element keeps no value.
        m_groups[g].elements.push_back({element, descriptor, valueType != pwr::DataType::HANDLE});
    }
    // Sampled values that come as handles or strings form a finite set of states and start with
    // type 6, everything else with 10. The call below gets the id by pointer and may change it, so
    // the check for 7 and 9 has to follow it.
    std::uint16_t metricTypeId = finiteSet ? 6 : 10;
    if (handleMetricMetadata(&metric, &metricTypeId) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to process '%s' metric metadata.\n", name);
        return 1;
    }
    if ((metricTypeId == 7 || metricTypeId == 9) && (groupCount != 1 || m_groups[0].elements.size() != 1)) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Traced metric data should have information for only one entity "
                   "and only one descriptor. Metric: '%s'\n",
                   name);
        return 1;
    }
    const std::uint64_t metricId = metric.getMetricContainerId();
    const std::uint64_t tsc = data.timestamp;
    const unsigned long long tscOut = tsc;
    m_list.clear();
    addAttributeToRecord(dralo::METRIC, metricId, &m_list);
    for (std::size_t g = 0; g < groupCount; ++g) {
        const EntityGroup& group = m_groups[g];
        Series& series = seriesFor(metricId, metric.getName(), group.entity);
        // Copied before `checkTsc` overwrites the stored value with the current TSC;
        // `writeElement` needs the old one to work out a duration.
        const std::uint64_t previous = *series.previousTsc;
        // Each entity has its own history, so one entity may be absent from some samples without
        // disturbing the order check of the others.
        if (checkTsc(tsc, series.key, *series.previousTsc) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Invalid TSC value for '%s' sample. TSC: %llu\n",
                       series.key.c_str(), tscOut);
            return 1;
        }
        // The entity's metadata is written before its id is used in the record. A null entity is
        // refused here, although the grouping and `seriesFor` accept it.
        if (group.entity == nullptr || writeEntityMetadataTopology(group.entity) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to write '%s' entity metadata topology. TSC: %llu\n",
                       name, tscOut);
            return 1;
        }
        if (addAttributeToRecord(dralo::ENTITY, group.entity->getId(), &m_list) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add '%s' entity to the record. TSC: %llu\n", name,
                       tscOut);
            return 1;
        }
        if (processInfoAttributes(static_cast<const pwr::AttributeValueManager*>(group.entity), &m_list) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add '%s' entity attributes to the record. TSC: %llu\n",
                       name, tscOut);
            return 1;
        }
        for (const auto& item : group.elements) {
            if (writeElement(metric, *item.element, item.descriptor, item.keepsValue, previous) != 0) {
                return 1;
            }
        }
    }
    if (writeHX2Record(tsc, metricId, &m_list) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to write a '%s:%d' record. TSC: %llu\n", name,
                   static_cast<int>(metricId), tscOut);
        return 1;
    }
    return 0;
}

// Returns the name, field id and colour of the state a descriptor stands for, writing their
// metadata on first use. Null means failure. The result is cached by descriptor pointer, so later
// samples with the same descriptor skip the string work. `descriptor` must not be null;
// `writeElement` checks that first.
const DraloWriter::StateInfo* DraloWriter::stateFor(const pwr::DataDescriptor* descriptor, std::uint64_t tsc,
                                                    const std::string& metric) {
    const auto cached = m_states.find(descriptor);
    if (cached != m_states.end()) {
        return &cached->second;
    }
    const unsigned long long tscOut = tsc;
    std::string text;
    if (getFirstDataAttributeAsString(descriptor, &text) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to get first attribute as string. TSC: %llu\n", tscOut);
        return nullptr;
    }
    StateInfo state;
    // The state name joins the descriptor's name and the text of its first data attribute: an
    // empty name with text "3" gives "NA 3", while "Active" without text stays "Active".
    state.name = descriptor->getName().empty() ? std::string("NA") : descriptor->getName();
    if (!text.empty()) {
        state.name += " " + text;
    }
    state.fieldId = descriptor->getId();
    // The field id goes in as the descriptor's own id and is passed by pointer, so the value used
    // afterwards is whatever the call left there.
    if (writeStateMetadata(state.name, state.name, &state.fieldId) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to write '%s' data field metadata. TSC: %llu\n",
                   metric.c_str(), tscOut);
        return nullptr;
    }
    const auto colour = writeStateColorMetadata(state.name) == 0 ? m_stateColors.find(state.name) : m_stateColors.end();
    if (colour == m_stateColors.end()) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to write '%s' data field color metadata. TSC: %llu\n",
                   metric.c_str(), tscOut);
        return nullptr;
    }
    state.colorUid = static_cast<std::uint64_t>(colour->second);
    // Success of `writeStateMetadata` does not prove that the state is registered, so the table is
    // asked. The returned pointer refers to a single member and holds only until the next uncached
    // state; `writeElement` uses it up at once.
    if (m_stateIds.count(state.name) == 0) {
        // The state record was not written: try again with the next sample.
        m_uncachedState = state;
        return &m_uncachedState;
    }
    return &m_states.emplace(descriptor, state).first->second;
}

// Appends one element to `m_list`: field, duration and colour first, then the info attributes, the
// data attributes and last the value. On failure the list keeps what was added so far, which does
// no harm because the caller drops the sample and the next one clears the list.
int DraloWriter::writeElement(const pwr::Metric& metric, const pwr::DataElement& element,
                              const pwr::DataDescriptor* descriptor, bool keepsValue, std::uint64_t previousTsc) {
    const char* name = metric.getName().c_str();
    const std::uint64_t tsc = metric.getData().timestamp;
    const unsigned long long tscOut = tsc;
    std::uint64_t duration = element.getDuration();
    // An element without a duration of its own covers the time since the previous sample of its
    // series. With a collection start of 1000 and samples at 1500 and 1800, the durations are 500
    // and 300.
    if (duration == 0) {
        duration = tsc - previousTsc;
    }
    if (descriptor == nullptr) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Malformed data element for metric %s. TSC: %llu", name, tscOut);
        return 1;
    }
    const StateInfo* state = stateFor(descriptor, tsc, metric.getName());
    if (state == nullptr) {
        return 1;
    }
    if (addAttributeToRecord(dralo::FIELD, state->fieldId, &m_list) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add '%s' field to the record. TSC: %llu\n", name, tscOut);
        return 1;
    }
    if (addAttributeToRecord(dralo::DURATION, duration, &m_list) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add '%s' duration to the record. TSC: %llu\n", name,
                   tscOut);
        return 1;
    }
    if (addAttributeToRecord(dralo::COLOR, state->colorUid, &m_list) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add '%s' state color to the record. TSC: %llu\n", name,
                   tscOut);
        return 1;
    }
    // The pointer types choose the overload: the descriptor carries the attributes common to all
    // its samples, the element's additional info those of this sample. In both the info and the
    // data step, the static set comes first.
    const pwr::AttributeValueManager* staticSet = descriptor;
    const pwr::DynamicAttributeValueManager* dynamicSet = element.getAdditionalInfo();
    const bool firstAsText = metric.getMetricType() != pwr::Metric::TracedValueTransition;
    if (processInfoAttributes(staticSet, &m_list) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add '%s' data static field info attributes to the record. "
                   "TSC: %llu\n",
                   name, tscOut);
        return 1;
    }
    if (processInfoAttributes(dynamicSet, &m_list) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add '%s' field dynamic info attributes to the record. "
                   "TSC: %llu\n",
                   name, tscOut);
        return 1;
    }
    if (processDataAttributes(staticSet, &m_list, firstAsText) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add '%s' field static data attributes to the record. "
                   "TSC: %llu\n",
                   name, tscOut);
        return 1;
    }
    if (processDataAttributes(dynamicSet, &m_list, firstAsText) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add '%s' field dynamic data attributes to the record. "
                   "TSC: %llu\n",
                   name, tscOut);
        return 1;
    }
    // A handle value was already used up as the descriptor, so null is passed on instead of the
    // value.
    const pwr::Data* value = keepsValue && element.hasValue() ? element.getValue() : nullptr;
    if (processData(value, nullptr, &m_list, false, nullptr) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to add '%s' data to the record. TSC: %llu\n", name, tscOut);
        return 1;
    }
    return 0;
}

// ---- series, processes and threads ----

std::string DraloWriter::getNameIdKey(const std::string& name, std::uint64_t id) {
    return name + "_" + std::to_string(id);
}

// Accepts `tsc` and stores it in `previous`, or logs a fatal message and leaves `previous` alone.
// With a collection start of 1000, the samples 1000 and 1500 pass, while a second 1500 is refused.
// Before a system message the start counts as 0.
int DraloWriter::checkTsc(std::uint64_t tsc, const std::string& seriesKey, std::uint64_t& previous) {
    const std::uint64_t begin = m_systemInfo ? m_systemInfo->beginTsc : 0;
    if (tsc < begin) {
        PW_LOG(0,
               "FATAL: DraloWriterPlugin:    Current sample TSC is <= collection start TSC. Samples are required to be "
               "monotonically increasing in time. '%s' current TSC: %llu <= collection start TSC: %llu\n",
               seriesKey.c_str(), static_cast<unsigned long long>(tsc), static_cast<unsigned long long>(begin));
        return 1;
    }
    // A history equal to the collection start means no later sample was accepted yet, so a first
    // sample exactly at the start passes as well.
    if (previous == begin || tsc > previous) {
        previous = tsc;
        return 0;
    }
    PW_LOG(0,
           "FATAL: DraloWriterPlugin:    Current sample TSC is <= previous sample's TSC. Samples are required to be "
           "monotonically increasing in time. '%s' current TSC: %llu <= previous TSC: %llu\n",
           seriesKey.c_str(), static_cast<unsigned long long>(tsc), static_cast<unsigned long long>(previous));
    return 1;
}

// The same check for callers that have only a key. It uses the same table as `seriesFor`, so equal
// keys share one history.
int DraloWriter::checkTscMonotonicity(std::uint64_t tsc, const std::string& seriesKey) {
    const std::uint64_t begin = m_systemInfo ? m_systemInfo->beginTsc : 0;
    return checkTsc(tsc, seriesKey, m_previousTsc.emplace(seriesKey, begin).first->second);
}

// Returns the count before raising it, so each call takes a number: 0, then 1 for the same core.
// It is not a plain query.
int DraloWriter::getCoreThreadCount(int packageId, int coreId) { return m_coreThreadCount[{packageId, coreId}]++; }

// Writes a process's start on the first call and, when `seen` is false, its end on a later one. A
// repeated sighting with `seen` true writes nothing. The process pointer is kept for the flush, so
// the object must live until `fini`.
int DraloWriter::handleProcessInfo(const pwr::Process* process, bool seen) {
    if (process == nullptr) {
        return 1;
    }
    // The start time is part of the key, so a pid that the system hands out again counts as a new
    // process.
    const std::string key = "process_" + process->getPath() + "_" + std::to_string(process->getPid()) + "_" +
                            std::to_string(process->getStartTime());
    const auto found = m_processes.find(key);
    std::uint64_t time = process->getStartTime();
    if (found != m_processes.end()) {
        if (seen) {
            return 0;
        }
        // An end time of 0 means that the process has no recorded end; the end of the collection
        // takes its place.
        time = process->getEndTime() != 0 ? process->getEndTime() : (m_systemInfo ? m_systemInfo->endTsc : 0);
    }
    dralo::Bytes record;
    dralo::processSampleRecord(record, static_cast<std::uint32_t>(process->getPid()), time, process->getPath());
    if (writeRecord(m_systemStoreId, record) != 0) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to write process record.\n");
        return 1;
    }
    m_processes[key] = StoredProcess{process, time};
    return 0;
}

// Works like `handleProcessInfo`, but the record also carries an event code: 0x1000 for the first
// record of a thread, 0x2000 for the closing one.
int DraloWriter::handleThreadInfo(const pwr::Thread* thread, bool seen) {
    if (thread == nullptr) {
        return 1;
    }
    const std::string key = "thread_" + std::to_string(thread->getTid()) + "_" + std::to_string(thread->getPid()) +
                            "_" + std::to_string(thread->getStartTime());
    const auto found = m_threads.find(key);
    std::uint32_t event = 0x1000;
    std::uint64_t time = thread->getStartTime();
    if (found != m_threads.end()) {
        if (seen) {
            return 0;
        }
        event = 0x2000;
        time = thread->getEndTime();
        if (time == 0) {
            time = m_systemInfo ? m_systemInfo->endTsc : 0;
            // A thread without an end time takes that of its process. For a process with the same
            // pid running from 100 to 500 and a thread started at 200, the result is 500. The time
            // comparisons skip processes that had ended before the thread began, as can happen
            // when a pid is used again. Without a match the end of the collection stays.
            for (const auto& entry : m_processes) {
                const pwr::Process* process = entry.second.process;
                if (process->getPid() == thread->getPid() && process->getStartTime() < thread->getStartTime() &&
                    entry.second.time > thread->getStartTime()) {
                    time = entry.second.time;
                    break;
                }
            }
        }
    }
    dralo::Bytes record;
    dralo::threadSampleRecord(record, event, static_cast<std::uint32_t>(thread->getPid()),
                              static_cast<std::uint32_t>(thread->getTid()), time);
    if (writeRecord(m_systemStoreId, record) != 0) {
        return 1;
    }
    m_threads[key] = StoredThread{thread, time};
    return 0;
}

// Processes go first because `handleProcessInfo` replaces their stored start time with the end
// time, which open threads then look up. In the other order a process started at 100 would not
// pass the test against a thread started at 200, and the thread would get the end of the
// collection. The calls overwrite entries under existing keys, so the loops over the maps stay
// valid.
int DraloWriter::flushStoredStates() {
    for (const auto& entry : m_processes) {
        if (handleProcessInfo(entry.second.process, false) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to re-handle process.\n");
            return 1;
        }
    }
    for (const auto& entry : m_threads) {
        if (handleThreadInfo(entry.second.thread, false) != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Unable to re-handle thread.\n");
            return 1;
        }
    }
    return 0;
}

// ---- finalisation ----

int DraloWriter::fini() {
    if (m_systemStoreId == ~0ULL) {
        DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to obtain a system metadata message.\n");
        m_impl.setInvalid();
    } else if (m_impl.valid()) {
        // Must run before `m_impl.fini`, as it still appends end records to the system store.
        if (flushStoredStates() != 0) {
            DRALO_WARN("WARNING: DraloWriterPlugin:    Failed to flush stored states.\n");
            m_impl.setInvalid();
            m_impl.releaseStores();
            // The cached pointer would refer to a released store. The return skips `m_impl.fini`,
            // so the stores are not joined after a failed flush.
            m_lastStore = nullptr;
            return 1;
        }
        // The closing magic record ends the file, after the metric stores.
        m_record.clear();
        dralo::magicRecord(m_record);
        m_impl.setTrailer(m_record);
    }
    m_lastStore = nullptr;
    return m_impl.fini();
}
