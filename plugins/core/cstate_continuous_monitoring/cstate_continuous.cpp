/*
 * Turns cumulative C-state counters into residencies per interval, for packages or cores depending
 * on the Flavour the derived class passes in. Message metadata supplies the counter names and
 * metric metadata the name of an inferred state; initReports then builds the metric, one state per
 * entity, the table from CPU to entity and the descriptors from them, so metadata has to come
 * first. Each sample finds its entity through its CPU number, is compared with that entity's
 * previous sample and, unless a counter fell, is published as deltas plus the inferred remainder.
 * A name's position in m_stateNames is its counter's position in the payload.
 */
#include "cstate_continuous_monitoring/cstate_continuous.h"

#include <algorithm>
#include <list>
#include <map>
#include <utility>

#include "base/log.h"
#include "cstate_continuous_monitoring/continuous_plugin_support.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "kit/conversions.h"
#include "kit/cpu_samples.h"
#include "kit/payload.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "utils/tokenizer.h"

using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_tag = "C-State Continuous Collection Plugin";
// The one-time warnings for samples of unmapped logical processors and for
// samples whose counters the metadata does not name, shared by both plug-ins.
bool s_unmappedCpuWarned = false;
bool s_unnamedCounterWarned = false;

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string upperCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Ticks of the collection clock for a counter delta, rounded to nearest.
uint64_t toTicks(uint64_t delta, double scale) { return kit::saturatingU64(static_cast<double>(delta) * scale + 0.5); }

}  // namespace

// The capability's metric key is the upper-cased feature name, for example "CPU-PKGC-CONTINUOUS",
// and initEntityStates_i derives the metric's own key in the same way; a change to one has to be
// made to the other.
CStateContinuous::CStateContinuous(const std::string& uuid, const Flavour& flavour)
    : MetricPlugin(uuid), m_flavour(flavour) {
    addCapability(
        continuous::hiddenCapability(flavour.featureName, flavour.description, upperCase(flavour.featureName))
            .release());
}

CStateContinuous::~CStateContinuous() = default;

// Leaves the baselines as they are. A counter that restarted is noticed in processSample_i, when
// its value is lower than the one before.
uint8_t CStateContinuous::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    return 1;
}

int CStateContinuous::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                           const KeyValues& initValues, const pwr::SystemMetadata& system,
                                           const FeatureMetadata&) {
    return continuous::initializeCollection(c_tag, getId(), system, initValues, metadata);
}

// Sorts records by their dynamic type; other kinds, and a null pointer, for which dynamic_cast
// yields null, are passed over with 0.
int CStateContinuous::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    if (const auto* msg = dynamic_cast<const pwr::MsgMetadata*>(metadata)) {
        // A malformed name only loses this message's later states: answering
        // failure would make the continuous road drop the period for every plug-in.
        processMsgMetadata_i(*msg);
        return 0;
    }
    if (const auto* record = dynamic_cast<const pwr::MetricMetadata*>(metadata)) {
        processMetricMetadata_i(*record);
    }
    return 0;
}

int CStateContinuous::processMsgMetadata_i(const pwr::MsgMetadata& msg) {
    // The names a report set-up used belong to that collection: the next
    // collection's metadata replaces them (its messages add up as usual).
    if (std::exchange(m_namesUsed, false)) {
        m_stateNames.clear();
        m_namesComplete = true;
    }
    // Names are appended in the order of the operations, and further messages of the same
    // collection continue the list, so this order has to match the order of the words in a sample.
    for (const auto& operation : msg.getOperations()) {
        pwr::Tokenizer tokenizer(operation->getName(), "_");
        const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
        if (tokens.size() != 3) {
            // Names taken before the malformed one stay in the list, but positions can no longer
            // be relied on. The cleared flag makes processSample_i drop the samples even if their
            // word count happens to match the number of names.
            m_namesComplete = false;
            PW_LOG_TAG(c_tag, PW_LOG_WARNING,
                       "WARNING: %s: Unexpected number of tokens in message metadata. Expected format: "
                       "PKGC-CONTINUOUS_<C-STATE-NAME>_MSR\n",
                       c_tag);
            return 1;
        }
        // The middle token is the state: "PKGC-CONTINUOUS_PC6_MSR" gives "PC6".
        m_stateNames.push_back(tokens[1]);
    }
    return 0;
}

void CStateContinuous::processMetricMetadata_i(const pwr::MetricMetadata& record) {
    for (const auto& [key, value] : record.getValues()) {
        // Matches the text anywhere in the key, so a prefix or suffix does no harm; if several
        // keys match, the last one visited wins.
        if (key.find("INFERRED-STATE") != std::string::npos) {
            m_inferredStateName = value;
        }
    }
}

// Nothing to report (no writer stream, no CPU metadata) is not a failure: a
// failure would make the continuous road drop the period for every plug-in.
// Every collection reports into a metric of its own (a metric hands its points
// to the writer stream of the collection that made it) with states made afresh.
int CStateContinuous::initEntityStates_i(const pwr::SystemMetadata& system) {
    // Everything is cleared before anything can fail. After an early return below, m_cpuToState is
    // empty, so processSample_i drops each sample before it would reach the missing metric.
    m_metric.reset();
    m_entityStates.clear();
    m_cpuToState.clear();
    m_stateDescriptors.clear();
    m_inferredDescriptor = nullptr;
    // Marks the names as spent, so the next message metadata starts a new list. Set before the
    // metric is created, it also holds when that fails.
    m_namesUsed = true;
    try {
        const std::string key = upperCase(m_flavour.featureName);
        m_metric = std::make_unique<pwr::Metric>(m_flavour.metricName, pwr::Metric::SampledResidency, key, key, system,
                                                 pwr::Quantity::time());
    } catch (const char* reason) {
        // Without a writer stream there is nothing to report to; the samples are dropped.
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: %s: couldn't create metric %s: %s\n", c_tag, m_flavour.metricName,
                   reason);
        return 0;
    }
    if (system.getCPUMetadata() == nullptr) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: %s: CPU metadata is not available\n", c_tag);
        return 0;
    }
    std::vector<const pwr::EntityHandle*> entities;
    // The order matters: the CPU table stores indexes into the entity list filled here, and the
    // combinations declared last need both the entity states and the descriptors.
    createEntityStates_i(system, entities);
    mapLogicalProcessors_i(system, entities);
    createStateDescriptors_i();
    m_metric->setEntityGroupInfo(pwr::FieldDescription(m_flavour.entityGroup, ""));
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("State", ""));
    declareEntityDescriptorCombinations_i();
    // Read anew for each report set-up; without a plug-in environment the counter deltas are taken
    // as ticks unchanged.
    m_counterScale = g_pluginEnvironment != nullptr ? static_cast<double>(g_pluginEnvironment->clockToBaseFreqRatio) : 1.0;
    return 0;
}

// Fills m_entityStates and entities in step. A node without a handle is skipped in both, so one
// index means the same entity in either list; mapLogicalProcessors_i relies on that.
void CStateContinuous::createEntityStates_i(const pwr::SystemMetadata& system,
                                            std::vector<const pwr::EntityHandle*>& entities) {
    std::list<pwr::TNode*> nodes;
    system.getCPUMetadata()->getCPUTopology().getAllNodesOfType(nodes, m_flavour.level);
    for (const pwr::TNode* node : nodes) {
        const pwr::EntityHandle* entity = pwr::EntityHandle::getCPUEntityHandle(node);
        if (entity == nullptr) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: %s: no entity for topology node %s\n", c_tag,
                       node->getName().c_str());
            continue;
        }
        EntityState state;
        state.element = std::make_unique<pwr::DataElement>(entity, nullptr);
        m_entityStates.push_back(std::move(state));
        entities.push_back(entity);
    }
}

// Builds the table from logical processor number to index in m_entityStates, with -1 for a
// processor that has no entity. It is sized by the highest number, not by the count: processors 0,
// 1 and 4 give five entries, of which 2 and 3 stay at -1. Without threads, highest stays -1 and
// the table is empty.
void CStateContinuous::mapLogicalProcessors_i(const pwr::SystemMetadata& system,
                                              const std::vector<const pwr::EntityHandle*>& entities) {
    std::list<pwr::TNode*> threads;
    system.getCPUMetadata()->getCPUTopology().getAllThreads(threads);
    int highest = -1;
    for (const pwr::TNode* thread : threads) {
        highest = std::max(highest, thread->getID());
    }
    m_cpuToState.assign(static_cast<size_t>(highest + 1), -1);
    for (const pwr::TNode* thread : threads) {
        const int cpu = thread->getID();
        // A negative number would turn into a huge index in the cast below.
        if (cpu < 0) {
            continue;
        }
        // Entities are matched by address, so this function has to return the very handle that
        // createEntityStates_i got for the topology node.
        const pwr::EntityHandle* entity = m_flavour.entityOfCpu(cpu);
        const auto found = std::find(entities.begin(), entities.end(), entity);
        if (entity == nullptr || found == entities.end()) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: %s: logical processor %d has no reporting entity\n", c_tag, cpu);
            continue;
        }
        m_cpuToState[static_cast<size_t>(cpu)] = static_cast<int>(found - entities.begin());
    }
}

// Descriptors are made in the order of the names, so descriptor i belongs to payload word i. The
// inferred state is kept apart because no counter stands for it, and there is none when its name
// is empty.
void CStateContinuous::createStateDescriptors_i() {
    if (!m_inferredStateName.empty()) {
        m_inferredDescriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(m_inferredStateName, ""));
    }
    for (const std::string& name : m_stateNames) {
        m_stateDescriptors.push_back(pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, "")));
    }
}

// Pairs each entity with each named state and, if there is one, the inferred state: four cores
// with two named states and an inferred one give 12 pairs. If the metric refuses them, a warning
// is logged and reporting goes on.
void CStateContinuous::declareEntityDescriptorCombinations_i() {
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    for (const EntityState& state : m_entityStates) {
        for (const pwr::DataDescriptor* descriptor : m_stateDescriptors) {
            combinations.push_back({state.element->getEntity(), descriptor});
        }
        if (m_inferredDescriptor != nullptr) {
            combinations.push_back({state.element->getEntity(), m_inferredDescriptor});
        }
    }
    if (m_metric->setEntityDescriptorCombinations(combinations) != 0) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: %s: could not set entity-descriptor combinations\n", c_tag);
    }
}

// Checks the sample, publishes its difference from the entity's previous sample, then stores it as
// the new baseline. Processors that map to the same entity share one baseline, so a sample from
// one continues the interval of another.
void CStateContinuous::processSample_i(const hx_driver_msg* msg) {
    if (msg == nullptr) {
        return;
    }
    const size_t cpu = msg->cpuidx;
    if (cpu >= m_cpuToState.size() || m_cpuToState[cpu] < 0 || m_entityStates.empty()) {
        kit::warnUnmappedCpu(s_unmappedCpuWarned, c_tag, cpu, "residency");
        return;
    }
    // Whole words only: 20 bytes count as 2.
    const size_t count = msg->payloadLength / sizeof(uint64_t);
    if (!m_namesComplete || count != m_stateDescriptors.size()) {
        // A counter without a state name, or a state without its counter: any
        // residency or inferred remainder would be put on the wrong state.
        if (!std::exchange(s_unnamedCounterWarned, true)) {
            PW_LOGS_TAG(c_tag, PW_LOG_WARNING) << "a residency sample holds " << msg->payloadLength
                                               << " bytes where the metadata names " << m_stateDescriptors.size()
                                               << " counters; such samples are being dropped\n";
        }
        return;
    }
    EntityState& state = m_entityStates[static_cast<size_t>(m_cpuToState[cpu])];
    // An empty vector means that the entity has had no sample yet; its first one only sets the
    // baseline.
    bool publish = !state.previous.empty();
    if (publish) {
        // A counter that went backwards restarted: this sample is a new baseline.
        for (size_t i = 0; i < count && publish; ++i) {
            // The subtraction is unsigned, so a fall wraps round: 300 - 400 gives 2^64 - 100. One
            // such counter is enough to hold back the whole sample, since the remainder is
            // computed from all of them together.
            publish = !kit::wentBackwards(kit::payloadWord(*msg, i) - state.previous[i]);
        }
        if (!publish) {
            // The skipped interval leaves a gap after the last point, so the next publication has
            // to state its own duration again.
            state.firstPublication = true;
        }
    }
    if (publish) {
        publishResidencies_i(state, msg->tsc, msg, count);
    }
    // Must follow the publication, which still reads the old values and the old timestamp. It is
    // done for unpublished samples too, which is how a new baseline comes about.
    state.previous.resize(count);
    for (size_t i = 0; i < count; ++i) {
        state.previous[i] = kit::payloadWord(*msg, i);
    }
    state.previousTsc = msg->tsc;
}

// Expects a baseline of count words and deltas already checked for falls. The entity's one element
// is refilled for each state, so descriptor and value are both set before each setData.
void CStateContinuous::publishResidencies_i(EntityState& state, uint64_t tsc, const hx_driver_msg* msg, size_t count) {
    const uint64_t interval = tsc - state.previousTsc;
    // Only the first point after a baseline passes its length, as no earlier point adjoins it;
    // later ones pass 0. The value is fixed here so that all states of the sample get the same
    // one.
    const uint64_t duration = state.firstPublication ? interval : 0;
    pwr::DataElement& element = *state.element;
    uint64_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        // Rounded to nearest after scaling: with a scale of 0.5 a delta of 201 becomes 100.5 + 0.5
        // = 101 ticks.
        const uint64_t residency = toTicks(kit::payloadWord(*msg, i) - state.previous[i], m_counterScale);
        element.setDescriptor(m_stateDescriptors[i]);
        element.setValue(residency);
        m_metric->setData(tsc, element, duration);
        sum += residency;
    }
    if (m_inferredDescriptor != nullptr) {
        element.setDescriptor(m_inferredDescriptor);
        // What the named states leave of the interval: with 1000 ticks and residencies of 200 and
        // 500 it is 300. Rounding can push the sum past the interval, say to 1001; the result is
        // then 0, where a plain unsigned subtraction would wrap.
        element.setValue(interval >= sum ? interval - sum : uint64_t{0});
        m_metric->setData(tsc, element, duration);
    }
    state.firstPublication = false;
}

// The checks run from left to right, so finalize() is called only on a metric that exists and
// holds data. Having nothing to report counts as success; only a failed finalize() gives 1.
int CStateContinuous::finalizeReports() {
    if (!m_metric || m_metric->isEmpty() || m_metric->finalize() == 0) {
        return 0;
    }
    PW_LOG_TAG(c_tag, PW_LOG_WARNING,
               "WARNING: C-State Continuous metric plugin could not finalize the Residency Container\n");
    return 1;
}

// The topology level and the lookup function have to name the same kind of entity. If they did
// not, mapLogicalProcessors_i would find no match and the samples would be dropped as unmapped.
PkgCStateContinuous::PkgCStateContinuous()
    : CStateContinuous(c_uuid, {"cpu-pkgc-continuous", "Package C-State Residency (for continuous profiling)",
                                "Package C-State Residency", "Package", pwr::TOP_PACKAGE,
                                &pwr::EntityHandle::getCPUPackageHandle}) {}

PkgCStateContinuous::~PkgCStateContinuous() = default;

int PkgCStateContinuous::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    return initEntityStates_i(system);
}

// Returns 0 for a dropped sample too, so one bad record does not count as a failure.
int PkgCStateContinuous::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    processSample_i(msg);
    return 0;
}

// Differs from the package plug-in only in these values. With the core level, each core has a
// baseline of its own, and the threads of one core share it.
CoreCStateContinuous::CoreCStateContinuous()
    : CStateContinuous(c_uuid, {"cpu-core-cstate-continuous", "Core C-State Residency (for continuous profiling)",
                                "Core C-State Residency", "Core", pwr::TOP_CORE, &pwr::EntityHandle::getCPUCoreHandle}) {}

CoreCStateContinuous::~CoreCStateContinuous() = default;

int CoreCStateContinuous::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    return initEntityStates_i(system);
}

int CoreCStateContinuous::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    processSample_i(msg);
    return 0;
}
