/*
 * Checks samples, groups them into points and passes those on, first to the writer stream and then
 * to the accumulators. Samples enter through setData: a traced one is passed on at once, while a
 * sampled one is copied into the current point, which goes out when a sample with another
 * timestamp arrives or when pushPendingPoint or finalize is called. The checks rest on two
 * records, the last timestamp of each entity and descriptor pair and the last sampling point of
 * each entity. Accumulators are chosen at construction from the report layout and initialised at
 * the first push.
 */
#include "messages/metric.h"

#include <cstdarg>
#include <cstdio>
#include <limits>

#include "base/log.h"
#include "data/data_descriptor.h"
#include "data/handles.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "messages/accumulator.h"
#include "messages/sampled_delta_accumulator.h"
#include "messages/sampled_residency_accumulator.h"
#include "messages/sampled_value_accumulator.h"
#include "messages/table_message.h"
#include "messages/traced_event_accumulator.h"
#include "messages/traced_transition_accumulator.h"
#include "system/system_metadata.h"
#include "writer/text_notes.h"
#include "writer/writer_stream.h"

namespace pwr {

namespace {

// Not the same as a duration of 0: for sampled metrics this value stores a duration of 0, while 0
// asks setData to work the duration out.
constexpr std::uint64_t c_noDuration = std::numeric_limits<std::uint64_t>::max();

// Configured summaries first (in layout order), then the rest in key order, less the hidden ones.
std::vector<std::uint8_t> summaryList(const std::vector<std::string>& keys, const std::deque<std::string>& order,
                                      const WriterInterfaceConfigFileParser& parser, const Metric& metric) {
    // Holds positions in keys. With keys A, B, C and order C, A it becomes 2, 0 and then 2, 0, 1
    // once the rest is added; if B is hidden, 2, 0 is returned. Names in order that match no key
    // are dropped.
    std::vector<std::uint8_t> list;
    for (const std::string& name : order) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (keys[k] == name) {
                list.push_back(static_cast<std::uint8_t>(k));
            }
        }
    }
    for (std::size_t k = 0; k < keys.size(); ++k) {
        bool present = false;
        for (std::uint8_t s : list) {
            present = present || s == k;
        }
        if (!present) {
            list.push_back(static_cast<std::uint8_t>(k));
        }
    }
    std::vector<std::uint8_t> shown;
    for (std::uint8_t s : list) {
        TableInfo info;
        // Only a table that has an entry and is switched off there is left out; one without an
        // entry is shown.
        if (parser.getTableInfoFor(info, metric.getMetricContainerTag(), metric.getFeatureSwitchTag(), keys[s]) &&
            !info.isTableDisplayed()) {
            continue;
        }
        shown.push_back(s);
    }
    return shown;
}

// The numbers are positions in A::m_summaryTableNames, so the values of A::Summary must follow the
// order of that list.
template <typename A>
std::shared_ptr<Accumulator> makeAccumulator(const std::vector<std::uint8_t>& list) {
    std::vector<typename A::Summary> summaries;
    for (std::uint8_t s : list) {
        summaries.push_back(static_cast<typename A::Summary>(s));
    }
    return std::make_shared<A>(summaries);
}

// Must name the same accumulator class for each type as the switch in init(), because the
// positions found in these keys are cast to that class's Summary.
const std::vector<std::string>& summaryKeys(Metric::MetricType type) {
    switch (type) {
    case Metric::SampledDelta:
        return SampledDeltaAccumulator::m_summaryTableNames;
    case Metric::SampledResidency:
        return SampledResidencyAccumulator::m_summaryTableNames;
    case Metric::SampledValue:
        return SampledValueAccumulator::m_summaryTableNames;
    case Metric::TracedValueTransition:
        return TracedTransitionAccumulator::m_summaryTableNames;
    default:
        return TracedEventAccumulator::m_summaryTableNames;
    }
}

}  // namespace

Metric::Metric(const std::string& name, MetricType type, const std::string& metricContainerTag,
               const std::string& featureSwitchTag, const SystemMetadata& metadata, const Quantity* quantity)
    : m_name(name),
      m_type(type),
      m_metricContainerTag(metricContainerTag),
      m_featureSwitchTag(featureSwitchTag),
      m_metadata(metadata),
      m_quantity(quantity) {
    // A metric of an unknown type is still constructed, but without a stream or accumulators;
    // m_valid makes setData refuse its samples.
    if (type > TracedEvent) {
        PW_LOG(1, "ERROR: %s: Invalid Metric type %d\n",
               "pwr::Metric::Metric(const std::string &, MetricType, const std::string &, const std::string &, "
               "const pwr::SystemMetadata &, const pwr::Quantity *)",
               static_cast<int>(type));
        m_valid = false;
        return;
    }
    init();
}

Metric::~Metric() {
    // The stream is null when the type was invalid or after releaseStream(); in both cases there
    // is nothing to detach from.
    if (m_stream != nullptr) {
        m_stream->detach(this);
    }
}

void Metric::init() {
    m_containerId = g_nextTableId++;
    m_stream = g_pluginEnvironment ? g_pluginEnvironment->writerStream : nullptr;
    if (m_stream == nullptr) {
        throw "Writer stream is not initialized";
    }
    m_parser = WriterInterfaceConfigFileParser::instance();
    if (m_parser == nullptr) {
        throw "Output config parser is not initialized";
    }
    // Without a configured order the list stays empty, and summaryList then falls back to key
    // order, still leaving out the hidden tables.
    std::deque<std::string> order;
    if (!m_parser->getTableOrderForMetric(order, m_metricContainerTag, m_featureSwitchTag)) {
        PW_LOG(2,
               "WARNING: Output config table entries not present for the feature-switch-tag and metric-container-tag "
               "combo: '%s_%s'. Add table entries specific to Metric container type.\n",
               m_featureSwitchTag.c_str(), m_metricContainerTag.c_str());
        order.clear();
    }
    // The pointers are compared, so the caller must pass the very object that Quantity::time()
    // returns.
    if (m_type == SampledResidency && m_quantity != Quantity::time()) {
        throw "Quantity for MetricType::SampledResidency metric must be pwr::Quantity::time()";
    }
    const auto list = summaryList(summaryKeys(m_type), order, *m_parser, *this);
    switch (m_type) {
    case SampledDelta:
        m_accumulators.push_back(makeAccumulator<SampledDeltaAccumulator>(list));
        break;
    case SampledResidency:
        m_accumulators.push_back(makeAccumulator<SampledResidencyAccumulator>(list));
        break;
    case SampledValue:
        m_accumulators.push_back(makeAccumulator<SampledValueAccumulator>(list));
        break;
    case TracedValueTransition:
        m_accumulators.push_back(makeAccumulator<TracedTransitionAccumulator>(list));
        break;
    default:
        m_accumulators.push_back(makeAccumulator<TracedEventAccumulator>(list));
        break;
    }
    // Runs parallel to m_accumulators, index by index, so both must grow together, here and in
    // addAccumulator.
    m_accumulatorReady.push_back(false);
    // Last: a metric whose construction threw is never attached.
    m_stream->attach(this);
}

int Metric::setValueGroupInfo(const FieldDescription& description) {
    m_valueGroup = Field::create(description);
    return 0;
}

int Metric::setEntityGroupInfo(const FieldDescription& description) {
    m_entityGroup = Field::create(description);
    return 0;
}

int Metric::setDescriptorGroupInfo(const FieldDescription& description) {
    m_descriptorGroup = Field::create(description);
    return 0;
}

int Metric::setFiniteSetValues(const std::vector<const DataDescriptor*>& values) {
    // The values are converted in full before any is stored, so a null in the list leaves the
    // finite set as it was.
    std::vector<Data> data;
    for (const DataDescriptor* descriptor : values) {
        if (descriptor == nullptr) {
            PW_LOG(2, "WARNING: %s: Please provide a valid pointer to DataDescriptor object.\n", m_name.c_str());
            return 1;
        }
        data.emplace_back(*descriptor);
    }
    return setFiniteSetValues(data);
}

template <typename T>
int Metric::setFiniteSetValues(const std::vector<T>& values) {
    // Tested before the metric type, so an empty list is accepted for metrics that can't have a
    // finite set.
    if (values.empty()) {
        return 0;
    }
    if (m_type != SampledValue && m_type != TracedValueTransition) {
        PW_LOG(2,
               "WARNING: %s: Finite set of possible values can be provided only for MetricType::SampledValue or "
               "MetricType::TracedValueTransition metric types.\n",
               m_name.c_str());
        return 1;
    }
    const Data first(values.front());
    if (!m_finiteSet.empty() && m_finiteSet.front().getType() != first.getType()) {
        PW_LOG(2, "WARNING: The data type of the finite set of possible valuesdoes not match what was provided previously\n");
        return 1;
    }
    // Calls add up and duplicates stay: 1, 2 followed by 2, 3 gives four values.
    for (const T& value : values) {
        m_finiteSet.emplace_back(value);
    }
    return 0;
}

// The template's body is visible only in this file, so other files can link only to the element
// types instantiated here. A further type needs its own line.
template int Metric::setFiniteSetValues<DataDescriptor>(const std::vector<DataDescriptor>&);
template int Metric::setFiniteSetValues<Data>(const std::vector<Data>&);

int Metric::setEntityDescriptorCombinations(const std::vector<EntityDescCombo>& combinations) {
    for (const EntityDescCombo& combo : combinations) {
        if (combo.entity == nullptr) {
            PW_LOG(2, "WARNING: %s: Entity is required when setting entity-descriptor combinations.\n", m_name.c_str());
            return 1;
        }
        addEntity_i(combo.entity);
        addDescriptor_i(combo.descriptor);
    }
    // The new list replaces the earlier combinations, while its entities and descriptors are added
    // to those already known.
    m_combinations = combinations;
    return 0;
}

int Metric::setLegacyMetricType(RealTableClass type) {
    if (type > 17) {
        return 1;
    }
    m_legacyType = type;
    return 0;
}

int Metric::setPreMetricTextInfo(const std::string& text) {
    // Made at the first note, so getPreMetricTextInfo() returns null for a metric without notes.
    if (!m_preMetricNotes) {
        m_preMetricNotes = std::make_unique<TextNotes>();
    }
    return m_preMetricNotes->addNote(text, TextNotes::BEFORE_TABLE);
}

int Metric::addAccumulator(std::shared_ptr<Accumulator> accumulator) {
    if (!accumulator) {
        PW_LOG(2, "WARNING: trying to add a NULL accumulator to Metric container %s?!\n", m_name.c_str());
        return 1;
    }
    // Accumulators are initialised once, at the first push that succeeds in it, after which
    // m_accumulatorsNeedInit stays false. One added later would be fed points without having been
    // initialised, and would lack the earlier ones.
    if (!m_empty) {
        PW_LOG(2, "WARNING: trying to add an accumulator to Metric container %s after setting data?!\n", m_name.c_str());
        return 1;
    }
    m_accumulators.push_back(std::move(accumulator));
    m_accumulatorReady.push_back(false);
    return 0;
}

int Metric::setTimelineTableToDisplay(TimelineTableType type) {
    // A request for another metric type is ignored but still returns 0, so the return value
    // doesn't tell whether the choice was taken.
    if (m_type != SampledResidency || !m_valid) {
        PW_LOG(2, "WARNING: Warning: Timeline output table selection is only valid for MetricType::SampledResidency "
                  "type metrics.\nThis request will be ignored.");
        return 0;
    }
    if (m_stream == nullptr) {
        return 1;
    }
    MetricContainerInfoMessage message;
    message.setMetricContainerId(m_containerId);
    message.setMetricFeatureTag(m_featureSwitchTag);
    message.setTimelineTableToDisplay(type);
    m_stream->pushMessage(message);
    return 0;
}

int Metric::addStaticTableRowInfo(TableMessage* table) {
    if (table == nullptr || !m_valid || m_stream == nullptr) {
        return 1;
    }
    // The table must carry this metric's id before the message goes out, as pushMessage is called
    // right here and not at finalize.
    table->setMetricContainerId(m_containerId);
    MetricContainerInfoMessage message;
    message.setMetricContainerId(m_containerId);
    message.setMetricFeatureTag(m_featureSwitchTag);
    message.addStaticTableRowInfo(table);
    m_stream->pushMessage(message);
    return 0;
}

void Metric::addEntity_i(const EntityHandle* entity) {
    // The set tells whether the entity is new; the vector keeps the order of first appearance for
    // getEntities().
    if (m_entitySet.insert(entity).second) {
        m_entities.push_back(entity);
    }
}

void Metric::addDescriptor_i(const DataDescriptor* descriptor) {
    // Only setEntityDescriptorCombinations leads here. setData records new entities but no
    // descriptors, so getDescriptors() doesn't list states that were seen only in samples.
    if (m_descriptorSet.insert(descriptor).second) {
        m_descriptors.push_back(descriptor);
    }
}

// Returns 1 in each case, so a check can log and refuse in one return statement. The text is
// formatted only when warnings are logged, and is cut after 1023 characters.
int Metric::refuse_i(const char* format, ...) const {
    if (logEnabled(2)) {
        va_list args;
        va_start(args, format);
        char buffer[1024];
        vsnprintf(buffer, sizeof(buffer), format, args);
        va_end(args);
        logText(logTarget(2), 2, buffer);
    }
    return 1;
}

const DataDescriptor* Metric::makeDefaultDescriptor_i() {
    // Named after the metric and kept in m_defaultDescriptor, so all elements without a descriptor
    // share one object.
    DataDescriptorBuilder builder(m_name, "");
    m_defaultDescriptor = DataDescriptor::create(builder);
    return m_defaultDescriptor;
}

int Metric::setData(std::uint64_t timestamp, DataElement& element, std::uint64_t duration) {
    if (!m_valid) {
        return 1;
    }
    // Mapping "none" to 0 lets it pass the comparison with the elapsed time below; the untouched
    // duration still tells the two apart later.
    const std::uint64_t given = duration == c_noDuration ? 0 : duration;
    const char* name = m_name.c_str();
    if (m_stream == nullptr) {
        return refuse_i("WARNING: %s: the writers of the collection that made this metric are gone. Data discarded.\n",
                        name);
    }
    if (timestamp == 0) {
        return refuse_i("WARNING: %s: Please provide a valid non-zero timestamp.\n", name);
    }
    const EntityHandle* entity = element.getEntity();
    if (entity == nullptr) {
        return refuse_i("WARNING: %s: Please provide an entity in the DataElement object.\n", name);
    }
    if (!element.hasValue()) {
        // Called only for the warning it logs.
        element.getValue();
        return refuse_i("WARNING: %s: Please set the value aka measurement in the DataElement object.\n", name);
    }
    const DataDescriptor* descriptor = element.getDescriptor();
    if (m_type == SampledResidency) {
        if (descriptor == nullptr) {
            return refuse_i("WARNING: %s: Descriptor is required for MetricType::SampledResidency type. Please provide "
                            "one.\n",
                            name);
        }
        // The tick check further down reads the value with toUInt and relies on this type.
        if (element.getValue()->getType() != DataType::UINT) {
            return refuse_i("WARNING: %s: MetricType::SampledResidency type requires values to be given in clock ticks "
                            "as pw_u64_t data type.\n",
                            name);
        }
    }
    PairState pair;
    // The cache holds raw pointers into m_pairs and m_lastSamplingPoint. They stay valid because
    // std::map and std::unordered_map don't move their elements on insertion and nothing is erased
    // from either; a container that moves its entries would leave them dangling.
    if (const PairState* cached = m_pairStateCache.find(entity, descriptor, 0)) {
        pair = *cached;
    } else {
        addEntity_i(entity);
        const std::uint64_t entityId = entity->getId();
        const std::uint64_t descriptorId = descriptor ? descriptor->getId() : 0;
        // Pairs are keyed by id, with 0 standing for no descriptor. A new pair gets the next
        // number, so the first is 0 and the second 1, and it keeps that number for the metric's
        // lifetime.
        const auto record = m_pairs.try_emplace({entityId, descriptorId});
        if (record.second) {
            record.first->second.index = static_cast<std::uint32_t>(m_pairs.size() - 1);
        }
        pair.record = &record.first->second;
        // Only an entity seen for the first time starts at the collection begin;
        // a new state of a known entity keeps the entity's sampling point.
        const SamplingState start{m_metadata.startTsc, 0, 0};
        pair.sampling = &m_lastSamplingPoint.try_emplace(entity, start).first->second;
        m_pairStateCache.store(entity, descriptor, 0, pair);
    }
    std::uint64_t* const last = &pair.record->last;
    std::uint64_t previous = *last;
    // 0 can mark a pair without an accepted sample because a timestamp of 0 was refused above.
    const bool firstOfPair = previous == 0;
    if (firstOfPair) {
        previous = m_metadata.startTsc;
    }
    if (m_empty) {
        m_currentTimestamp = timestamp;
    }
    // The first sample of a pair may fall exactly on the collection begin; later ones must be
    // strictly newer. With a begin of 1000, a first sample at 1000 passes, a second at 1000 is
    // refused and one at 1001 passes. Each pair is checked against its own last time, so different
    // pairs can share a timestamp.
    if (timestamp < previous || (timestamp == previous && !firstOfPair)) {
        return refuse_i("WARNING: %s: Timestamps must be monotonically increasing. Previous=%llu, current=%llu for "
                        "%s/%s. Data discarded.\n",
                        name, static_cast<unsigned long long>(previous), static_cast<unsigned long long>(timestamp),
                        entity->getQualifiedName().c_str(), descriptor ? descriptor->getName().c_str() : " ");
    }
    const std::uint64_t elapsed = timestamp - previous;
    if (given > elapsed) {
        return refuse_i("WARNING: %s: Duration cannot be more than the elapsed time since last sampling/transition "
                        "point. duration=%llu, elapsed time=%llu for %s+%s. Data discarded.\n",
                        name, static_cast<unsigned long long>(given), static_cast<unsigned long long>(elapsed),
                        entity->getQualifiedName().c_str(), descriptor ? descriptor->getName().c_str() : " ");
    }
    m_lastAcceptedTimestamp = timestamp;
    if (isTraced_i()) {
        // A traced sample without a duration, or with 0, covers the whole time since the pair's
        // previous sample: 1000 to 1500 gives 500.
        element.setDuration_i(given != 0 ? given : elapsed);
        element.setPairIndex_i(pair.record->index);
        *last = timestamp;
        m_currentTimestamp = timestamp;
        m_empty = false;
        // A traced sample is a point of its own, handed on at once: the point
        // shows the caller's element for the push instead of a copy of it.
        const DataDescriptor* const callerDralo = element.draloDescriptor_i();
        element.setDraloDescriptor_i(descriptor != nullptr ? descriptor : defaultDescriptor_i());
        m_dataPoint.elements.push_back(&element);
        // The point is emptied before pushToStream returns, so it keeps no pointer to the caller's
        // element. The result is not passed on: the sample counts as accepted even when an
        // accumulator refuses.
        pushToStream();
        // The caller gets its own dralo descriptor back, so this metric's default doesn't travel
        // on with a reused element. The duration and pair index set above remain.
        element.setDraloDescriptor_i(callerDralo);
        return 0;
    }
    // Another timestamp closes the point being gathered: of samples at 100, 100 and 200, the third
    // hands on a point of two. This has to come before the next step, because for residency
    // metrics the push moves the sampling point that is read there.
    if (m_currentTimestamp != timestamp && !m_empty) {
        pushToStream();
        // The new point starts now, so a refusal below cannot leave the old timestamp behind.
        m_currentTimestamp = timestamp;
    }
    // Counts from the entity's last sampling point, whereas elapsed counts from the pair's own
    // last sample. With a begin of 1000 and an entity sampled at 1500, a state first reported at
    // 1800 has since = 300 but elapsed = 800.
    const std::uint64_t since = timestamp - pair.sampling->point;
    std::uint64_t sampleDuration = 0;
    if (given == 0) {
        // With no duration given, 0 is stored, and a residency sample then passes the tick check
        // only with 0 ticks. An explicit 0 takes the time since the entity's last sampling point
        // for residency and the pair's elapsed time otherwise.
        sampleDuration = duration == c_noDuration ? 0 : (m_type == SampledResidency ? since : elapsed);
    } else if (m_type == SampledResidency && since < given) {
        // Reached by a state that missed earlier points: in the example above, a given duration of
        // 500 passes the check against elapsed = 800 but exceeds since = 300, and is cut to 300.
        const std::string entityName = entity->getQualifiedName();
        PW_LOG(2,
               "WARNING: %s: Duration provided for MetricType::SampledResidency is greater than the time elapsed since "
               "last sampling point for entity=%s. Resetting duration to be the time since the last sampling point for "
               "%s.\n",
               name, entityName.c_str(), entityName.c_str());
        sampleDuration = since;
    } else {
        sampleDuration = given;
    }
    if (m_type == SampledResidency) {
        unsigned long ticks = 0;
        element.getValue()->toUInt(ticks);
        // A state can't hold more ticks than the time it is measured over; equal is allowed. A
        // refusal here leaves the pair's last time as it was, so its next sample is measured from
        // the older one.
        if (ticks > sampleDuration) {
            return refuse_i("WARNING: %s: Clock ticks spent by %s in state %s=%llu is greater than the duration=%llu "
                            "since the last sampling point. Note this sample at timestamp=%llu will be discarded.\n",
                            name, entity->getQualifiedName().c_str(), descriptor->getName().c_str(),
                            static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(sampleDuration),
                            static_cast<unsigned long long>(timestamp));
        }
    }
    // No check follows, so the element, the pair's last time and the current timestamp are updated
    // together.
    element.setDuration_i(sampleDuration);
    appendElement_i(element, pair.record->index);
    *last = timestamp;
    m_currentTimestamp = timestamp;
    m_empty = false;
    return 0;
}

void Metric::appendElement_i(const DataElement& element, std::uint32_t pair) {
    const std::size_t used = m_dataPoint.elements.size();
    // The nth element of a point uses the nth pool entry, so the pool grows only when a point is
    // larger than all before it. The entries are held by pointer, so growth doesn't move elements
    // the point already refers to.
    if (used == m_elementPool.size()) {
        m_elementPool.push_back(std::make_unique<DataElement>(element));
    } else {
        *m_elementPool[used] = element;
    }
    DataElement* copy = m_elementPool[used].get();
    // Set on the copy only; the caller's element keeps its own dralo descriptor.
    copy->setDraloDescriptor_i(element.getDescriptor() ? element.getDescriptor() : defaultDescriptor_i());
    copy->setPairIndex_i(pair);
    m_dataPoint.elements.push_back(copy);
}

// Drops the pointers but keeps the pooled elements and their values for the next point.
void Metric::releaseElements_i() { m_dataPoint.elements.clear(); }

int Metric::pushToStream() {
    // Makes a repeated call harmless, such as finalize after pushPendingPoint has already sent the
    // last point.
    if (m_dataPoint.elements.empty()) {
        return 0;
    }
    if (m_type == SampledResidency) {
        // Per entity, every state of one point must carry the entity's duration.
        ++m_pointSerial;
        // The serial shows whether an entity was already met in this point, without resetting all
        // states. It is raised before the loop because new states hold 0. An entity's first
        // element sets the duration; if a later one differs, say 250 after 300, the whole point is
        // dropped, other entities included.
        for (const DataElement* element : m_dataPoint.elements) {
            SamplingState& state = m_lastSamplingPoint[element->getEntity()];
            if (state.pointSerial != m_pointSerial) {
                state.pointSerial = m_pointSerial;
                state.pointDuration = element->getDuration();
                state.point = m_currentTimestamp;
                continue;
            }
            if (state.pointDuration != element->getDuration()) {
                const std::string entityName = element->getEntity()->getName();
                PW_LOG(2,
                       "WARNING: %s: valid duration since the last sampling point for %s = %llu, but that provided for "
                       "%s in state %s= %llu. All data provided for the previous sampling point will be discarded.\n",
                       m_name.c_str(), entityName.c_str(), static_cast<unsigned long long>(state.pointDuration),
                       entityName.c_str(), element->getDescriptor()->getName().c_str(),
                       static_cast<unsigned long long>(element->getDuration()));
                releaseElements_i();
                return 0;
            }
        }
    }
    // When a new sample triggers the push of a sampled point, m_lastAcceptedTimestamp already
    // holds the new time: for a point at 100 closed by a sample at 200 it is 200, while
    // m_currentTimestamp is still 100.
    m_dataPoint.timestamp = isTraced_i() ? m_lastAcceptedTimestamp : m_currentTimestamp;
    m_stream->pushMessage(this);
    // Left until the first push because accumulators and group information can still be added
    // after construction. On failure the writers have had the point but the accumulators miss it,
    // and the next push tries again.
    if (m_accumulatorsNeedInit && !initializeAccumulators_i()) {
        releaseElements_i();
        return 1;
    }
    for (const auto& accumulator : m_accumulators) {
        if (accumulator->processMessage(this) != 0) {
            PW_LOG(2, "WARNING: Metric container %s reports an accumulator processMessage error!\n", m_name.c_str());
            // The first failing accumulator ends the round, so those after it don't get this
            // point; the push still returns 0.
            break;
        }
    }
    releaseElements_i();
    return 0;
}

bool Metric::initializeAccumulators_i() {
    for (std::size_t i = 0; i < m_accumulators.size(); ++i) {
        // Skips those that succeeded in an earlier attempt, so a retry initialises none of them
        // twice.
        if (m_accumulatorReady[i]) {
            continue;
        }
        if (m_accumulators[i]->initialize(this, m_metadata) != 0) {
            PW_LOG(2, "WARNING: Metric container %s couldn't initialize an accumulator!\n", m_name.c_str());
            return false;
        }
        m_accumulatorReady[i] = true;
    }
    m_accumulatorsNeedInit = false;
    return true;
}

// Traced metrics hold no point between calls, and without a stream there is nowhere to send one.
int Metric::pushPendingPoint() { return m_stream != nullptr && !isTraced_i() ? pushToStream() : 0; }

int Metric::finalize() {
    if (m_stream == nullptr) {
        PW_LOG(2, "WARNING: the writers of the collection that made metric %s are gone\n", m_name.c_str());
        return 1;
    }
    if (m_empty || !m_valid) {
        PW_LOG(2, "WARNING: No data was provided for metric %s\n", m_name.c_str());
        return 1;
    }
    if (!isTraced_i()) {
        // The last sampled point is still waiting, since no later timestamp closed it. It must
        // reach the accumulators before they are finalised, or the summaries would lack it.
        pushToStream();
    }
    MetricContainerInfoMessage message;
    message.setMetricContainerId(m_containerId);
    message.setMetricFeatureTag(m_featureSwitchTag);
    message.setMetricContainerTag(m_metricContainerTag);
    message.setTextInfo(m_preMetricNotes.get());
    message.setContainerHeader(m_name);
    // Sent after the last point and before the accumulators finish. The notes pointer in it is
    // null when no text was set.
    m_stream->pushMessage(message);
    int result = 0;
    // Unlike in pushToStream, a failure doesn't stop the loop: the remaining accumulators are
    // still finalised, and the result is 1.
    for (const auto& accumulator : m_accumulators) {
        if (accumulator->finalize(this) != 0) {
            PW_LOG(2, "WARNING: Metric container %s couldn't finalize an accumulator!\n", m_name.c_str());
            result = 1;
        }
    }
    return result;
}

}  // namespace pwr
