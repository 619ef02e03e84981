/*
 * Computes the running frequency of logical processors from two 64-bit counters, APERF and MPERF.
 * Message metadata tells at which positions of a sample the counters stand, and the report set-up
 * creates the metric and one state per processor, indexed by processor id. A sample is then
 * compared with the previous one of the same processor, and the base frequency times the ratio of
 * the two differences becomes a data point. The set-up has to run before samples arrive, since it
 * creates the states they are looked up in.
 */
#include "frequency_continuous_monitoring/frequency_continuous.h"

#include <algorithm>
#include <list>
#include <utility>

#include "base/log.h"
#include "cstate_continuous_monitoring/continuous_plugin_support.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "kit/cpu_samples.h"
#include "kit/payload.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "system/top_tree.h"

using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_feature = "cpu-frequency-continuous";
constexpr const char* c_metricKey = "CPU-FREQUENCY-CONTINUOUS";
// Both flags belong to the process, not to the object, so a later collection or a second plug-in
// object does not repeat a warning already given.
bool s_unmappedCpuWarned = false;
bool s_shortSampleWarned = false;

}  // namespace

FrequencyContinuous::FrequencyContinuous() : MetricPlugin(c_uuid) {
    // The capability is passed on as a raw pointer; after release() the smart pointer no longer
    // frees it.
    addCapability(
        continuous::hiddenCapability(c_feature, "CPU Frequency (for continuous profiling)", c_metricKey).release());
}

FrequencyContinuous::~FrequencyContinuous() = default;

// The baselines are left as they are on a reset. A counter that restarted is recognised in
// process() by its difference having gone backwards.
uint8_t FrequencyContinuous::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) {
    return 1;
}

int FrequencyContinuous::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                              const KeyValues& initValues, const pwr::SystemMetadata& system,
                                              const FeatureMetadata&) {
    return continuous::initializeCollection(c_feature, getId(), system, initValues, metadata);
}

int FrequencyContinuous::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    // The cast gives null for other kinds of metadata and for a null pointer, and both are passed
    // over.
    if (const auto* msg = dynamic_cast<const pwr::MsgMetadata*>(metadata)) {
        // Missing counters are warned about but not answered with a failure: the
        // continuous road would drop the period for every plug-in.
        processMsgMetadata_i(*msg);
    }
    return 0;
}

// Each counter a message names takes its position from it; a counter it does
// not name keeps its earlier position (APERF 0 and MPERF 1 by default).
int FrequencyContinuous::processMsgMetadata_i(const pwr::MsgMetadata& msg) {
    bool aperfFound = false;
    bool mperfFound = false;
    // Counts every operation, matching or not, because it is the index of a 64-bit word in the
    // sample. For operations X, MPERF, APERF the result is MPERF 1 and APERF 2; if a name occurs
    // twice, the last one wins.
    int position = 0;
    for (const auto& operation : msg.getOperations()) {
        const std::string& name = operation->getName();
        if (name.find("APERF") != std::string::npos) {
            m_aperfIndex = position;
            aperfFound = true;
        } else if (name.find("MPERF") != std::string::npos) {
            m_mperfIndex = position;
            mperfFound = true;
        }
        ++position;
    }
    if (aperfFound && mperfFound) {
        return 0;
    }
    PW_LOG_TAG(c_feature, PW_LOG_WARNING,
               "WARNING: %s: APERF and/or MPERF missing from metadata; both are required to compute frequency.\n",
               c_feature);
    return 1;
}

// Nothing to report (no writer stream, no CPU metadata) is not a failure: a
// failure would make the continuous road drop the period for every plug-in.
// Every collection reports into a metric of its own (a metric hands its points to
// the writer stream of the collection that made it) with per-thread states made afresh.
int FrequencyContinuous::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // Dropped before anything can return early, so that after a failed set-up finalizeReports()
    // finds no metric and has nothing to finalize.
    m_metric.reset();
    const pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) {
        PW_LOG_TAG(c_feature, PW_LOG_WARNING, "WARNING: %s: CPU metadata is not available\n", c_feature);
        return 0;
    }
    try {
        m_metric = std::make_unique<pwr::Metric>("CPU Frequency", pwr::Metric::SampledValue, c_metricKey, c_metricKey,
                                                 system, pwr::Quantity::frequency());
    } catch (const char* reason) {
        // Only a thrown C string is turned into a warning; an exception of another type passes on
        // to the caller.
        PW_LOG_TAG(c_feature, PW_LOG_WARNING, "WARNING: %s: couldn't create metric CPU Frequency: %s\n", c_feature,
                   reason);
        return 0;
    }
    m_metric->setEntityGroupInfo(pwr::FieldDescription("Thread", ""));
    // The descriptor has to exist before the thread states, because each data element is built
    // with it, and the elements before the combinations, which are gathered from them.
    m_descriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Frequency", ""));
    createThreadStates_i(system);
    declareEntityDescriptorCombinations_i();
    m_baseFrequencyMHz = cpu->baseOperatingFreqMHz;
    return 0;
}

// Makes the processor id the index into m_threads, so that process() finds a state without
// searching. Ids 0, 1 and 4 give five slots, of which 2 and 3 stay without an element.
void FrequencyContinuous::createThreadStates_i(const pwr::SystemMetadata& system) {
    std::list<pwr::TNode*> threads;
    system.getCPUMetadata()->getCPUTopology().getAllThreads(threads);
    // Starting at -1 makes an empty topology give zero slots.
    int highest = -1;
    for (const pwr::TNode* thread : threads) {
        highest = std::max(highest, thread->getID());
    }
    // Clearing first matters: resize() alone would keep existing states, and the first sample of a
    // new collection would be compared with the last one of the old.
    m_threads.clear();
    m_threads.resize(static_cast<size_t>(highest + 1));
    for (const pwr::TNode* thread : threads) {
        const int cpu = thread->getID();
        // A negative id would turn into a huge index when cast to size_t below.
        if (cpu < 0) {
            continue;
        }
        const pwr::EntityHandle* entity = pwr::EntityHandle::getCPUEntityHandle(thread);
        if (entity == nullptr) {
            PW_LOG_TAG(c_feature, PW_LOG_WARNING, "WARNING: %s: no entity for logical processor %d\n", c_feature, cpu);
            // The slot stays without an element, and process() drops the samples of that
            // processor.
            continue;
        }
        m_threads[static_cast<size_t>(cpu)].element = std::make_unique<pwr::DataElement>(entity, m_descriptor);
    }
}

void FrequencyContinuous::declareEntityDescriptorCombinations_i() {
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    for (const ThreadState& state : m_threads) {
        // Slots of unused ids or of processors without an entity have nothing to declare.
        if (state.element) {
            combinations.push_back({state.element->getEntity(), m_descriptor});
        }
    }
    if (m_metric->setEntityDescriptorCombinations(combinations) != 0) {
        PW_LOG_TAG(c_feature, PW_LOG_WARNING, "WARNING: %s: could not set entity-descriptor combinations\n", c_feature);
    }
}

int FrequencyContinuous::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) {
        return 0;
    }
    const size_t cpu = msg->cpuidx;
    if (cpu >= m_threads.size() || !m_threads[cpu].element) {
        kit::warnUnmappedCpu(s_unmappedCpuWarned, c_feature, cpu, "frequency");
        return 0;
    }
    // Enough bytes for the higher of the two positions: the default 0 and 1 need 16 bytes,
    // positions 2 and 1 need 24. Without this check the reads below could go past the end of the
    // payload.
    const auto needed = static_cast<size_t>(std::max(m_aperfIndex, m_mperfIndex) + 1) * sizeof(uint64_t);
    if (msg->payloadLength < needed) {
        if (!std::exchange(s_shortSampleWarned, true)) {
            PW_LOGS_TAG(c_feature, PW_LOG_WARNING) << "a frequency sample of logical processor " << cpu << " holds "
                                                   << msg->payloadLength << " bytes, fewer than the " << needed
                                                   << " its counters need; such samples are being dropped\n";
        }
        return 0;
    }
    ThreadState& state = m_threads[cpu];
    const uint64_t aperf = kit::payloadWord(*msg, static_cast<size_t>(m_aperfIndex));
    const uint64_t mperf = kit::payloadWord(*msg, static_cast<size_t>(m_mperfIndex));
    // The first sample of a processor has nothing to be compared with, and an unchanged MPERF
    // would mean dividing by zero.
    if (state.hasPrevious && mperf != state.previousMperf) {
        // Unsigned subtraction stays right when a counter wraps past 2^64, while a counter that
        // restarted at a lower value gives a very large difference.
        const uint64_t deltaA = aperf - state.previousAperf;
        const uint64_t deltaM = mperf - state.previousMperf;
        // Counters that went backwards restarted: this sample is only a new baseline.
        if (!kit::wentBackwards(deltaA) && !kit::wentBackwards(deltaM)) {
            const double ratio = static_cast<double>(deltaA) / static_cast<double>(deltaM);
            // With a base of 2000 MHz, an APERF difference of 1500 and an MPERF difference of 1000
            // the value is 3000 MHz.
            state.element->setValue(static_cast<double>(m_baseFrequencyMHz) * ratio);
            m_metric->setData(msg->tsc, *state.element, 0);
        }
    }
    // The baseline moves on even when no point was written, so a restart costs one interval only.
    // A sample that was too short returned earlier and leaves it alone; the next good one then
    // covers the longer interval.
    state.previousAperf = aperf;
    state.previousMperf = mperf;
    state.hasPrevious = true;
    return 0;
}

int FrequencyContinuous::finalizeReports() {
    // The order matters: the pointer is tested before it is used, and finalize() is not called on
    // a metric without points, which counts as success.
    if (!m_metric || m_metric->isEmpty() || m_metric->finalize() == 0) {
        return 0;
    }
    PW_LOG_TAG(c_feature, PW_LOG_WARNING, "WARNING: Frequency Continuous metric plugin could not finalize the metric\n");
    return 1;
}
